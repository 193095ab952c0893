// The "Backup" tab: background sync and the synchronized folders.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Layouts

Flickable {
    id: screen
    objectName: "backupScreen"
    required property var home

    contentHeight: column.implicitHeight + 32
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: screen.width - 32
        spacing: 16

        // ---- Background card ----
        Card {
            Item {
                Layout.fillWidth: true
                implicitHeight: backgroundRow.implicitHeight
                RowLayout {
                    id: backgroundRow
                    width: parent.width
                    spacing: 12
                    Icon {
                        name: screen.home.backgroundSyncOn ? "sync" : "sync_disabled"
                        color: screen.home.backgroundSyncOn ? AppTheme.primary : AppTheme.muted
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        RowLayout {
                            spacing: 8
                            Label { textFormat: Text.PlainText; text: "Background Auto-Sync"; font.bold: true; font.pixelSize: 15; color: AppTheme.onSurface }
                            Badge {
                                objectName: "backgroundBadge"
                                text: screen.home.backgroundBadge
                                tone: screen.home.backgroundSyncOn ? AppTheme.success : AppTheme.muted
                            }
                        }
                        Label {
                            textFormat: Text.PlainText
                            text: screen.home.backgroundLine
                            font.pixelSize: 12
                            color: AppTheme.onSurfaceVariant
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                        }
                    }
                    // The switch shows the value; the row takes the input.
                    Rectangle {
                        objectName: "backgroundSwitch"
                        readonly property bool on: screen.home.backgroundSyncOn
                        implicitWidth: 52
                        implicitHeight: 32
                        radius: 16
                        color: on ? AppTheme.primary : AppTheme.surfaceContainerHighest
                        border.width: on ? 0 : 2
                        border.color: AppTheme.muted
                        Behavior on color { ColorAnimation { duration: 120 } }
                        Rectangle {
                            width: parent.on ? 24 : 16
                            height: width
                            radius: width / 2
                            anchors.verticalCenter: parent.verticalCenter
                            x: parent.on ? parent.width - width - 4 : 8
                            color: parent.on ? AppTheme.onPrimary : AppTheme.muted
                            Behavior on x { NumberAnimation { duration: 120 } }
                        }
                    }
                }
                // The whole row is the control; the switch only shows the value.
                MouseArea {
                    objectName: "backgroundRow"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: screen.home.toggleBackgroundService(!screen.home.backgroundSyncOn)
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: speedGrid.implicitHeight + 20
                radius: 10
                color: AppTheme.surface
                border.color: AppTheme.outlineVariant
                GridLayout {
                    id: speedGrid
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.margins: 10
                    columns: 2
                    rowSpacing: 4
                    Label { textFormat: Text.PlainText; text: "Direct LAN Speed:"; font.pixelSize: 12; color: AppTheme.onSurfaceVariant }
                    Label { textFormat: Text.PlainText; text: "~78.4 - 112 MB/s"; font.pixelSize: 12; font.bold: true; Layout.alignment: Qt.AlignRight; color: AppTheme.onSurface }
                    Label { textFormat: Text.PlainText; text: "Transport & Crypto:"; font.pixelSize: 12; color: AppTheme.onSurfaceVariant }
                    Label { textFormat: Text.PlainText; text: "QUIC UDP \u2022 TLS 1.3"; font.pixelSize: 12; font.bold: true; Layout.alignment: Qt.AlignRight; color: AppTheme.onSurface }
                    Label { textFormat: Text.PlainText; text: "Smart Delta Sync:"; font.pixelSize: 12; color: AppTheme.onSurfaceVariant }
                    Label { textFormat: Text.PlainText; text: "Only new/changed files sent"; font.pixelSize: 12; font.bold: true; Layout.alignment: Qt.AlignRight; color: AppTheme.onSurface }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                AbstractButton {
                    id: wifiChip
                    objectName: "wifiOnlyChip"
                    checkable: true
                    checked: screen.home.wifiOnly
                    onClicked: screen.home.setWifiOnly(!screen.home.wifiOnly)
                    implicitHeight: 32
                    implicitWidth: wifiRow.implicitWidth + 24
                    background: Rectangle {
                        radius: 8
                        color: screen.home.wifiOnly ? AppTheme.primaryContainer : "transparent"
                        border.color: screen.home.wifiOnly ? "transparent" : AppTheme.outlineVariant
                    }
                    contentItem: Item {
                        RowLayout {
                            id: wifiRow
                            anchors.centerIn: parent
                            spacing: 6
                            Icon {
                                name: screen.home.wifiOnly ? "wifi" : "signal_cellular_alt"
                                size: 18
                                color: screen.home.wifiOnly ? AppTheme.primary : AppTheme.onSurfaceVariant
                            }
                            Label { textFormat: Text.PlainText; text: "Wi-Fi Only"; font.pixelSize: 13; font.weight: Font.DemiBold; color: AppTheme.onSurface }
                        }
                    }
                }
                Item { Layout.fillWidth: true }
                KButton {
                    kind: "outlined"
                    text: "Battery: Optimize"
                    iconName: "battery_std"
                    onClicked: screen.home.requestBatteryOptimizationExemption()
                }
            }
        }

        // ---- Folders ----
        RowLayout {
            Layout.fillWidth: true
            Label {
                textFormat: Text.PlainText
                color: AppTheme.onSurface
                objectName: "folderListTitle"
                text: screen.home.folderListTitle
                font.pixelSize: 16
                font.bold: true
                Layout.fillWidth: true
            }
            KButton {
                kind: "text"
                text: "Add Folder"
                iconName: "add"
                onClicked: screen.home.setSelectedTab(3)
            }
        }

        Repeater {
            model: screen.home.folders
            delegate: Card {
                id: folderCard
                required property string displayName
                required property string localPath
                required property string sizeLine
                objectName: "folderCard_" + displayName
                filled: false
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Rectangle {
                        width: 44
                        height: 44
                        radius: 12
                        color: AppTheme.folderIconBackground
                        Icon { anchors.centerIn: parent; name: "photo_library"; color: "#9334E6" }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { textFormat: Text.PlainText; text: folderCard.displayName; font.bold: true; font.pixelSize: 15; Layout.fillWidth: true; elide: Text.ElideRight; maximumLineCount: 1; color: AppTheme.onSurface }
                        Label {
                            textFormat: Text.PlainText
                            text: folderCard.localPath
                            font.pixelSize: 12
                            color: AppTheme.onSurfaceVariant
                            Layout.fillWidth: true
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                    }
                    Badge { text: "Storage saver"; tone: AppTheme.primary }
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: AppTheme.outlineVariant }
                RowLayout {
                    Layout.fillWidth: true
                    Label { textFormat: Text.PlainText; objectName: "sizeLine"; text: folderCard.sizeLine; font.pixelSize: 12; color: AppTheme.onSurfaceVariant; Layout.fillWidth: true }
                    Icon { name: "check_circle"; size: 16; color: AppTheme.success }
                    Label { textFormat: Text.PlainText; text: "Backed up to computer"; font.pixelSize: 12; color: AppTheme.success }
                }
            }
        }
    }
}
