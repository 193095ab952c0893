// A folder's pairing ticket as a QR code, with the console command beside it.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "folderQrDialog"
    required property var home
    property string folderName
    property string ticket

    function show(name, pairingTicket) {
        folderName = name
        ticket = pairingTicket
        open()
    }

    // In the window's overlay, outside the root's theme: the theme is set here.
    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    Material.background: AppTheme.surface
    Material.foreground: AppTheme.onSurface
    parent: Overlay.overlay
    modal: true
    Overlay.modal: Scrim {}
    width: Math.min(parent ? parent.width - 48 : 440, 440)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0

    background: Rectangle {
        radius: 24
        color: AppTheme.surface
    }

    header: RowLayout {
        spacing: 10
        Item { width: 14 }
        Icon { name: "qr_code"; color: AppTheme.primary; Layout.topMargin: 20 }
        Label {
            textFormat: Text.PlainText
            color: AppTheme.onSurface
            objectName: "qrDialogTitle"
            text: dialog.folderName
            font.pixelSize: 20
            font.bold: true
            elide: Text.ElideRight
            maximumLineCount: 1
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.rightMargin: 24
        }
    }

    contentItem: ColumnLayout {
        spacing: 16
        Label {
            textFormat: Text.PlainText
            color: AppTheme.onSurface
            Layout.fillWidth: true
            text: "Scan this QR code from another phone or PC to pair with this folder."
            font.pixelSize: 13
            wrapMode: Text.WordWrap
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 190 + 2
            height: 190 + 2
            color: "white"
            border.color: "#BDBDBD"
            border.width: 1
            QrCode {
                objectName: "folderTicketQr"
                x: 1
                y: 1
                width: 190
                height: 190
                text: dialog.ticket
            }
        }
        Label {
            textFormat: Text.PlainText
            objectName: "qrDialogCommand"
            Layout.fillWidth: true
            text: dialog.home.joinCommand(dialog.ticket)
            font.family: "monospace"
            font.pixelSize: 11
            color: AppTheme.onSurfaceVariant
            wrapMode: Text.WrapAnywhere
        }
    }

    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        background: Item {}
        Button {
            objectName: "qrDialogClose"
            text: "Close"
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "qrDialogCopy"
            text: "Copy Ticket"
            flat: true
            onClicked: {
                dialog.home.copyTicketFromQrDialog(dialog.ticket)
                dialog.close()
            }
        }
    }
}
