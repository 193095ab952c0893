// The bottom navigation bar with its five destinations.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: bar
    property int currentIndex: 0
    signal selected(int index)

    implicitHeight: 80
    color: AppTheme.surfaceContainerHighest
    Behavior on color { ColorAnimation { duration: AppTheme.transitionMs } }

    readonly property var destinations: [
        { label: "Photos", icon: "photo" },
        { label: "Nearby", icon: "wifi_tethering" },
        { label: "Backup", icon: "cloud_sync" },
        { label: "Folders", icon: "folder" },
        { label: "Devices", icon: "devices" }
    ]

    RowLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width, 680)
        height: parent.height
        spacing: 0
        Repeater {
            model: bar.destinations
            AbstractButton {
                id: dest
                objectName: "nav_" + modelData.label
                required property var modelData
                required property int index
                readonly property bool current: bar.currentIndex === index
                Layout.fillWidth: true
                Layout.fillHeight: true
                onClicked: bar.selected(index)
                contentItem: Column {
                    spacing: 4
                    topPadding: 12
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 64
                        height: 32
                        radius: 16
                        color: dest.current ? AppTheme.primaryContainer : (dest.hovered ? Qt.rgba(AppTheme.onSurface.r, AppTheme.onSurface.g, AppTheme.onSurface.b, 0.08) : "transparent")
                        Icon {
                            anchors.centerIn: parent
                            name: dest.modelData.icon
                            color: dest.current ? AppTheme.primary : AppTheme.onSurfaceVariant
                        }
                    }
                    Label {
                        textFormat: Text.PlainText
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: dest.modelData.label
                        font.pixelSize: 12
                        font.weight: dest.current ? Font.Bold : Font.Medium
                        color: dest.current ? AppTheme.onSurface : AppTheme.onSurfaceVariant
                    }
                }
            }
        }
    }
}
