// The receive view: browser uploads through the upload link, or a Quick
// Drop claimed by its PIN.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

ColumnLayout {
    id: view
    objectName: "dropReceiveView"
    required property var home
    Layout.fillWidth: true
    spacing: 16

    FolderDialog {
        id: destinationPicker
        objectName: "destinationPicker"
        title: "Change Folder"
        onAccepted: view.home.pickDestinationFolder(selectedFolder)
    }

    Card {
        RowLayout {
            Layout.fillWidth: true
            Label {
                textFormat: Text.PlainText
                color: AppTheme.onSurface
                text: "Scan with iPhone / PC to Send"
                font.pixelSize: 16
                font.bold: true
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
            }
            Badge {
                objectName: "portalBadge"
                text: view.home.portalBadge
                tone: view.home.webServerRunning ? AppTheme.success : AppTheme.warning
            }
        }
        Label {
            textFormat: Text.PlainText
            text: "Zero-Install: No app needed on the sender device!"
            color: AppTheme.onSurfaceVariant
            font.pixelSize: 13
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
        }
        QrCode {
            objectName: "uploadLinkQr"
            text: view.home.uploadLink
            Layout.preferredWidth: 170
            Layout.preferredHeight: 170
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            textFormat: Text.PlainText
            text: "Point any iPhone Camera at this QR code to upload photos or files directly to this phone over Wi-Fi."
            color: AppTheme.onSurfaceVariant
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
        }
        KButton {
            Layout.alignment: Qt.AlignHCenter
            kind: "outlined"
            text: "Share Upload Link"
            iconName: "link"
            onClicked: view.home.shareUploadLink()
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: tokenRow.implicitWidth + 16
            implicitHeight: tokenRow.implicitHeight + 4
            radius: 16
            color: AppTheme.primaryContainer
            RowLayout {
                id: tokenRow
                anchors.centerIn: parent
                spacing: 4
                Icon { name: "lock"; size: 14; color: AppTheme.primary }
                Label {
                    textFormat: Text.PlainText
                    objectName: "tokenBadge"
                    text: view.home.tokenBadge
                    font.pixelSize: 12
                    font.family: "monospace"
                    color: AppTheme.primary
                }
                ToolButton {
                    objectName: "regenerateTokenButton"
                    implicitWidth: 28
                    implicitHeight: 28
                    padding: 0
                    contentItem: Icon { name: "refresh"; size: 16; color: AppTheme.primary }
                    ToolTip.visible: hovered
                    ToolTip.text: "Generate new security token"
                    onClicked: view.home.regenerateSessionToken()
                }
            }
        }
        Label {
            textFormat: Text.PlainText
            objectName: "latestUpload"
            visible: view.home.hasLatestUpload
            text: view.home.latestUploadLine
            color: AppTheme.success
            font.pixelSize: 13
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: parent.width
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Rectangle { Layout.fillWidth: true; height: 1; color: AppTheme.outlineVariant }
        Label {
            textFormat: Text.PlainText
            text: "OR ENTER 6-DIGIT PIN FROM KAVRI APP"
            font.pixelSize: 11
            font.bold: true
            font.letterSpacing: 1
            color: AppTheme.onSurfaceVariant
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: AppTheme.outlineVariant }
    }

    Card {
        Label {
            textFormat: Text.PlainText
            color: AppTheme.onSurface
            text: "Enter 6-Digit PIN from Sender"
            font.pixelSize: 16
            font.bold: true
        }
        TextField {
            id: pinField
            objectName: "pinField"
            Layout.fillWidth: true
            horizontalAlignment: TextInput.AlignHCenter
            font.pixelSize: 28
            font.bold: true
            font.letterSpacing: 12
            placeholderText: "______"
            placeholderTextColor: AppTheme.onSurfaceVariant
            color: AppTheme.onSurface
            maximumLength: 6
            inputMethodHints: Qt.ImhDigitsOnly
            echoMode: TextInput.Normal
            text: view.home.pinController.text
            onTextEdited: view.home.pinController.text = text
            background: Rectangle {
                implicitHeight: 64
                radius: 12
                color: AppTheme.surface
                border.width: pinField.activeFocus ? 2 : 1
                border.color: pinField.activeFocus ? AppTheme.primary : AppTheme.outlineVariant
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Icon { name: "folder"; size: 18; color: AppTheme.onSurfaceVariant }
            Label {
                textFormat: Text.PlainText
                objectName: "receiveDestination"
                text: view.home.receiveDestination
                Layout.fillWidth: true
                elide: Text.ElideMiddle
                maximumLineCount: 1
                font.pixelSize: 13
                color: AppTheme.onSurfaceVariant
            }
            KButton {
                kind: "text"
                text: "Change Folder"
                onClicked: destinationPicker.open()
            }
        }
    }

    KButton {
        objectName: "receiveButton"
        Layout.fillWidth: true
        implicitHeight: 48
        tone: AppTheme.success
        text: view.home.receiveButtonText
        iconName: "download"
        busy: view.home.receivingDrop
        enabled: !view.home.receivingDrop
        onClicked: view.home.handleReceiveDrop()
    }

    Rectangle {
        objectName: "receiveResult"
        visible: view.home.hasReceiveResult
        Layout.fillWidth: true
        implicitHeight: resultText.implicitHeight + 24
        radius: 12
        color: view.home.receiveSucceeded ? AppTheme.successContainer : AppTheme.errorContainer
        border.color: view.home.receiveSucceeded ? AppTheme.success : AppTheme.error
        Icon {
            x: 12
            y: 12
            name: view.home.receiveSucceeded ? "check_circle" : "error"
            color: view.home.receiveSucceeded ? AppTheme.success : AppTheme.error
        }
        // Positioned, not laid out: wrapped texts in layouts loop.
        Column {
            id: resultText
            x: 48
            y: 12
            width: parent.width - 60
            spacing: 4
            Label {
                textFormat: Text.PlainText
                objectName: "receiveResultTitle"
                width: parent.width
                text: view.home.receiveResultTitle
                font.bold: true
                color: view.home.receiveSucceeded ? AppTheme.success : AppTheme.error
                wrapMode: Text.WordWrap
            }
            Label {
                textFormat: Text.PlainText
                color: AppTheme.onSurface
                objectName: "receiveResultMessage"
                width: parent.width
                text: view.home.receiveMessage
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                font.pixelSize: 13
            }
        }
    }
}
