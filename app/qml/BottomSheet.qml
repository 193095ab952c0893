// A modal sheet rising from the bottom, with rounded top corners and a drag
// handle.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

Popup {
    id: sheet
    default property alias content: column.data
    property real cornerRadius: 20
    property bool dragHandle: true

    // In the window's overlay, outside the root's theme: the theme is set here.
    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    Material.background: AppTheme.surface
    Material.foreground: AppTheme.onSurface
    parent: Overlay.overlay
    modal: true
    Overlay.modal: Scrim {}
    dim: true
    width: Math.min(parent ? parent.width : 640, 640)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    height: Math.min(column.implicitHeight + topPadding + bottomPadding, parent ? parent.height : 10000)
    padding: 24
    topPadding: dragHandle ? 36 : 24
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    enter: Transition {
        NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 0; to: sheet.parent ? sheet.parent.height - sheet.height : 0; duration: 200; easing.type: Easing.OutCubic }
    }

    background: Rectangle {
        color: AppTheme.surface
        radius: sheet.cornerRadius
        Behavior on color { ColorAnimation { duration: AppTheme.transitionMs } }
        // Square bottom corners.
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: parent.radius
            color: parent.color
        }
        Rectangle {
            visible: sheet.dragHandle
            anchors.horizontalCenter: parent.horizontalCenter
            y: 14
            width: 32
            height: 4
            radius: 2
            color: AppTheme.onSurfaceVariant
            opacity: 0.4
        }
    }

    contentItem: Flickable {
        clip: true
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 12
        }
    }
}
