// Another device asks this one to join its folder: the user accepts or
// declines; open while a question waits (HomeScreenState.pairDialogOpen).
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

Dialog {
    id: dialog
    objectName: "pairDialog"
    required property var home

    visible: home.pairDialogOpen
    // In the window's overlay, outside the root's theme: the theme is set here.
    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    Material.background: AppTheme.surface
    Material.foreground: AppTheme.onSurface
    parent: Overlay.overlay
    modal: true
    Overlay.modal: Scrim {}
    closePolicy: Popup.NoAutoClose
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
        Icon { name: "devices"; color: AppTheme.primary; Layout.topMargin: 20 }
        Label {
            textFormat: Text.PlainText
            color: AppTheme.onSurface
            text: "Pairing request"
            font.pixelSize: 20
            font.bold: true
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.rightMargin: 24
        }
    }

    contentItem: Label {
        textFormat: Text.PlainText
        objectName: "pairDialogText"
        color: AppTheme.onSurface
        text: dialog.home.pairDialogText
        font.pixelSize: 14
        wrapMode: Text.WordWrap
    }

    footer: DialogButtonBox {
        alignment: Qt.AlignRight
        background: Item {}
        Button {
            objectName: "pairDecline"
            text: "Decline"
            flat: true
            onClicked: dialog.home.answerPairing(false)
        }
        Button {
            objectName: "pairAccept"
            text: "Accept"
            flat: true
            onClicked: dialog.home.answerPairing(true)
        }
    }
}
