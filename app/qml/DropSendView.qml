// The send view: choose files, offer them as a Quick Drop, hand out its PIN,
// link and ticket.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

ColumnLayout {
    id: view
    objectName: "dropSendView"
    required property var home
    Layout.fillWidth: true
    spacing: 16

    FileDialog {
        id: filePicker
        objectName: "sendFilePicker"
        title: "Other files"
        fileMode: FileDialog.OpenFiles
        onAccepted: view.home.pickFilesFromDevice(selectedFiles)
    }

    CameraSheet {
        id: cameraSheet
        home: view.home
    }

    Card {
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            KButton {
                objectName: "cameraPhotosButton"
                text: "Camera photos"
                iconName: "camera_alt"
                onClicked: cameraSheet.open()
            }
            Label {
                textFormat: Text.PlainText
                text: "Photos and videos from camera"
                color: AppTheme.onSurfaceVariant
                font.pixelSize: 12
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            KButton {
                objectName: "otherFilesButton"
                kind: "outlined"
                text: "Other files"
                iconName: "folder"
                onClicked: filePicker.open()
            }
        }

        RowLayout {
            visible: view.home.sendFiles.count > 0
            Layout.fillWidth: true
            Label {
                textFormat: Text.PlainText
                color: AppTheme.onSurface
                objectName: "selectedTitle"
                text: view.home.sendSelectedTitle
                font.bold: true
                Layout.fillWidth: true
            }
            KButton {
                kind: "text"
                text: "Clear"
                onClicked: view.home.clearSendFiles()
            }
        }

        Flow {
            visible: view.home.sendFiles.count > 0
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: view.home.sendFiles
                delegate: Rectangle {
                    id: chip
                    required property string path
                    required property string label
                    required property bool isImage
                    objectName: "chip_" + label
                    height: 32
                    width: Math.min(chipRow.implicitWidth + 16, view.width - 32)
                    radius: 8
                    color: "transparent"
                    border.color: AppTheme.outlineVariant
                    RowLayout {
                        id: chipRow
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 4
                        spacing: 6
                        Icon {
                            objectName: "chipIcon"
                            name: chip.isImage ? "image" : "insert_drive_file"
                            size: 18
                            color: AppTheme.primary
                        }
                        Label {
                            textFormat: Text.PlainText
                            color: AppTheme.onSurface
                            text: chip.label
                            font.pixelSize: 13
                            elide: Text.ElideMiddle
                            Layout.fillWidth: true
                            Layout.maximumWidth: 260
                        }
                        ToolButton {
                            implicitWidth: 24
                            implicitHeight: 24
                            padding: 0
                            contentItem: Icon { name: "close"; size: 16; color: AppTheme.onSurfaceVariant }
                            onClicked: view.home.removeSendFile(chip.path)
                        }
                    }
                }
            }
        }
    }

    KButton {
        objectName: "sendButton"
        Layout.fillWidth: true
        implicitHeight: 48
        text: view.home.sendButtonText
        iconName: "send"
        busy: view.home.creatingDrop
        enabled: view.home.sendEnabled
        onClicked: view.home.handleCreateDrop()
    }

    Card {
        objectName: "dropResultCard"
        visible: view.home.hasActiveDrop
        filled: false
        spacing: 14

        Label {
            textFormat: Text.PlainText
            text: "SHARE THIS 6-DIGIT PIN WITH RECEIVER"
            font.pixelSize: 12
            font.bold: true
            font.letterSpacing: 1
            color: AppTheme.onSurfaceVariant
            Layout.alignment: Qt.AlignHCenter
        }
        Row {
            objectName: "pinBoxes"
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            Repeater {
                model: view.home.pinCharacters
                Rectangle {
                    required property string modelData
                    width: 44
                    height: 56
                    radius: 10
                    color: AppTheme.primaryContainer
                    border.color: AppTheme.outlineVariant
                    Label {
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: parent.modelData
                        font.pixelSize: 30
                        font.bold: true
                        color: AppTheme.primary
                    }
                }
            }
        }
        Label {
            textFormat: Text.PlainText
            objectName: "dropSummary"
            text: view.home.dropSummary
            color: AppTheme.onSurfaceVariant
            Layout.alignment: Qt.AlignHCenter
        }
        QrCode {
            objectName: "dropLinkQr"
            text: view.home.dropLink
            Layout.preferredWidth: 160
            Layout.preferredHeight: 160
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            textFormat: Text.PlainText
            text: "Scan with iPhone or PC camera to download directly"
            font.pixelSize: 12
            color: AppTheme.onSurfaceVariant
            Layout.alignment: Qt.AlignHCenter
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 8
            KButton {
                kind: "tonal"
                text: "Copy PIN"
                iconName: "content_copy"
                onClicked: view.home.copyPin()
            }
            KButton {
                kind: "outlined"
                text: "Copy Link"
                iconName: "link"
                onClicked: view.home.copyDropLink()
            }
            ToolButton {
                objectName: "copyTicketButton"
                visible: view.home.hasActiveDropTicket
                contentItem: Icon { name: "qr_code_2"; color: AppTheme.primary }
                ToolTip.visible: hovered
                ToolTip.text: "Copy P2P Ticket"
                onClicked: view.home.copyDropTicket()
            }
        }
        Rectangle {
            Layout.fillWidth: true
            height: 1
            color: AppTheme.outlineVariant
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 6
            Icon { name: "lock"; size: 16; color: AppTheme.success }
            Label {
                textFormat: Text.PlainText
                text: "TLS 1.3 Encrypted \u2022 Self-destructs upon receipt"
                font.pixelSize: 12
                color: AppTheme.onSurfaceVariant
            }
        }
    }
}
