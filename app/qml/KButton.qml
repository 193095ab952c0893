// A pill-shaped button in one of the Material 3 kinds: "filled", "tonal",
// "outlined" or "text"; an icon from the icon font, or a spinner while busy.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Layouts

Button {
    id: button
    property string iconName
    property string kind: "filled"
    property bool busy: false
    property color tone: AppTheme.primary
    readonly property color ink: {
        if (!enabled) return Qt.rgba(AppTheme.onSurface.r, AppTheme.onSurface.g, AppTheme.onSurface.b, 0.38)
        if (kind === "filled") return AppTheme.dark ? "#202124" : "#FFFFFF"
        if (kind === "tonal") return AppTheme.onSurface
        return tone
    }

    implicitHeight: 40
    leftPadding: kind === "text" ? 12 : 20
    rightPadding: leftPadding
    font.pixelSize: 14
    font.weight: Font.DemiBold
    font.capitalization: Font.MixedCase

    contentItem: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        BusyIndicator {
            visible: button.busy
            running: button.busy
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            padding: 0
        }
        Icon {
            visible: !button.busy && button.iconName.length > 0
            name: button.iconName
            size: 18
            color: button.ink
        }
        Label {
            textFormat: Text.PlainText
            text: button.text
            font: button.font
            color: button.ink
            elide: Text.ElideRight
            Layout.fillWidth: false
        }
        Item { Layout.fillWidth: true }
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: height / 2
        color: {
            if (button.kind === "filled")
                return button.enabled ? button.tone : Qt.rgba(AppTheme.onSurface.r, AppTheme.onSurface.g, AppTheme.onSurface.b, 0.12)
            if (button.kind === "tonal")
                return button.enabled ? AppTheme.primaryContainer : Qt.rgba(AppTheme.onSurface.r, AppTheme.onSurface.g, AppTheme.onSurface.b, 0.12)
            return "transparent"
        }
        border.width: button.kind === "outlined" ? 1 : 0
        border.color: AppTheme.outlineVariant
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.ink
            opacity: button.down ? 0.16 : (button.hovered ? 0.08 : 0)
        }
    }
}
