// The "Nearby" tab: devices found on the local network. A list view, so
// that only the cards in view are made, and only while this tab shows.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Layouts

ListView {
    id: screen
    objectName: "nearbyScreen"
    required property var home

    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
    spacing: 16
    model: home.bodyIndex === 1 ? home.nearbyPeers : null

    header: Item {
        width: screen.width
        implicitHeight: headerColumn.implicitHeight + 32
        ColumnLayout {
            id: headerColumn
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 16

            RowLayout {
                Layout.fillWidth: true
                SectionHeading {
                    title: "Nearby Devices"
                    titleSize: 22
                    line: "Fast transfer & 1-tap backup on local Wi-Fi"
                }
                AbstractButton {
                    id: scanButton
                    objectName: "scanButton"
                    enabled: !screen.home.scanning
                    implicitWidth: 48
                    implicitHeight: 48
                    background: Rectangle {
                        radius: 24
                        color: AppTheme.primaryContainer
                        opacity: scanButton.enabled ? 1 : 0.6
                    }
                    contentItem: Item {
                        implicitWidth: 24
                        implicitHeight: 24
                        BusyIndicator {
                            anchors.centerIn: parent
                            width: 24
                            height: 24
                            padding: 0
                            visible: screen.home.scanning
                            running: visible
                        }
                        Icon {
                            anchors.centerIn: parent
                            visible: !screen.home.scanning
                            name: "radar"
                            color: AppTheme.primary
                        }
                    }
                    ToolTip.visible: hovered
                    ToolTip.text: "Scan for devices"
                    onClicked: screen.home.scanNearby()
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: statusRow.implicitHeight + 24
                radius: 12
                color: AppTheme.primaryContainer
                RowLayout {
                    id: statusRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.margins: 12
                    spacing: 12
                    Icon { name: "wifi"; color: AppTheme.primary }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            textFormat: Text.PlainText
                            color: AppTheme.onSurface
                            objectName: "nearbyStatus"
                            text: screen.home.nearbyStatusText
                            font.bold: true
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                        }
                        Label {
                            textFormat: Text.PlainText
                            objectName: "nearbyAddress"
                            text: screen.home.nearbyAddressText
                            font.pixelSize: 12
                            color: AppTheme.onSurfaceVariant
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                        }
                    }
                }
            }

            Label {
                textFormat: Text.PlainText
                color: AppTheme.onSurface
                visible: screen.home.nearbyPeers.count > 0
                text: screen.home.nearbyListTitle
                font.pixelSize: 16
                font.bold: true
            }
        }
    }

    delegate: Item {
        id: peerSlot
        required property string peerNodeId
        required property string address
        required property string displayName
        required property string statusLine
        required property string kindIcon
        required property bool isPaired
        width: screen.width
        implicitHeight: peerCard.implicitHeight
        Card {
            id: peerCard
            objectName: "nearbyCard"
            x: 16
            width: parent.width - 32
            // The entry this card shows: its buttons act on it, not on a
            // row that may hold another device by the time of a press.
            readonly property string peerNodeId: peerSlot.peerNodeId
            readonly property string address: peerSlot.address
            readonly property string displayName: peerSlot.displayName
            readonly property string statusLine: peerSlot.statusLine
            readonly property string kindIcon: peerSlot.kindIcon
            readonly property bool isPaired: peerSlot.isPaired
            filled: false
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Rectangle {
                    width: 44
                    height: 44
                    radius: 22
                    color: AppTheme.primaryContainer
                    Icon { anchors.centerIn: parent; name: peerCard.kindIcon; color: AppTheme.primary }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    RowLayout {
                        Layout.fillWidth: true
                        Label { textFormat: Text.PlainText; text: peerCard.displayName; font.bold: true; elide: Text.ElideRight; maximumLineCount: 1; Layout.fillWidth: true; color: AppTheme.onSurface }
                        Badge { visible: peerCard.isPaired; text: "Paired"; tone: AppTheme.success }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 6
                        Rectangle { width: 8; height: 8; radius: 4; color: "#34A853" }
                        Label { textFormat: Text.PlainText; text: peerCard.statusLine; font.pixelSize: 12; color: AppTheme.onSurfaceVariant; elide: Text.ElideRight; Layout.fillWidth: true }
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                KButton {
                    Layout.fillWidth: true
                    text: peerCard.isPaired ? "Synced & Active" : "Pair for Backup"
                    iconName: peerCard.isPaired ? "sync" : "cloud_sync"
                    tone: peerCard.isPaired ? AppTheme.muted : AppTheme.primary
                    enabled: !peerCard.isPaired
                    onClicked: screen.home.pairWithPeer(peerCard.peerNodeId, peerCard.address)
                }
                KButton {
                    Layout.fillWidth: true
                    kind: "outlined"
                    text: "Send Photos"
                    iconName: "send"
                    onClicked: screen.home.sendPhotosToPeer(peerCard.peerNodeId, peerCard.address)
                }
            }
        }
    }

    footer: Item {
        width: screen.width
        implicitHeight: footerColumn.y + footerColumn.implicitHeight + 16
        ColumnLayout {
            id: footerColumn
            x: 16
            // The gap the header leaves is enough while there are no cards.
            y: screen.count > 0 ? 16 : 0
            width: parent.width - 32
            spacing: 16

            ColumnLayout {
                objectName: "nearbyEmpty"
                visible: screen.home.nearbyPeers.count === 0
                Layout.fillWidth: true
                Layout.topMargin: 16
                spacing: 8
                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "devices"
                    size: 64
                    color: AppTheme.onSurfaceVariant
                    opacity: 0.6
                }
                Label {
                    textFormat: Text.PlainText
                    color: AppTheme.onSurface
                    Layout.alignment: Qt.AlignHCenter
                    text: "No nearby devices yet"
                    font.pixelSize: 16
                    font.bold: true
                }
                Label {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Open Kavri on your computer or other phone on the same Wi-Fi to pair automatically."
                    color: AppTheme.onSurfaceVariant
                    font.pixelSize: 13
                    wrapMode: Text.WordWrap
                }
                KButton {
                    Layout.alignment: Qt.AlignHCenter
                    kind: "tonal"
                    text: "Scan Wi-Fi Now"
                    iconName: "radar"
                    onClicked: screen.home.scanNearby()
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: footerRow.implicitHeight + 24
                radius: 12
                color: AppTheme.surfaceContainerHighest
                border.color: AppTheme.outlineVariant
                RowLayout {
                    id: footerRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.margins: 12
                    spacing: 12
                    Icon { Layout.alignment: Qt.AlignTop; name: "lock"; color: AppTheme.success }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { textFormat: Text.PlainText; text: "100% Private Local Discovery"; font.bold: true; color: AppTheme.onSurface }
                        Label {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: "Nearby detection only communicates with devices inside your physical Wi-Fi network using encrypted beacons. No files or IP addresses ever leave your home."
                            font.pixelSize: 12
                            color: AppTheme.onSurfaceVariant
                            wrapMode: Text.WordWrap
                        }
                    }
                }
            }
        }
    }
}
