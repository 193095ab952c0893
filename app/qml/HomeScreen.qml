// The app's one screen: app bar, update banner, the selected tab's body and
// the navigation bar. All state lives in HomeScreenState.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

Item {
    id: screen
    objectName: "homeScreen"

    HomeScreenState {
        id: home
        objectName: "homeScreenState"
    }
    Component.onCompleted: home.initState()

    readonly property var bodies: [quickDrop, nearby, backup, folders, devices]
    readonly property bool scrolledUnder: bodies[home.bodyIndex].contentY > bodies[home.bodyIndex].originY

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ---- App bar ----
        Rectangle {
            id: appBar
            objectName: "appBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 64
            z: 1
            color: AppTheme.appBar
            Behavior on color { ColorAnimation { duration: AppTheme.transitionMs } }
            // Elevation 1 while content scrolls under the bar.
            Rectangle {
                anchors.top: parent.bottom
                width: parent.width
                height: 3
                visible: screen.scrolledUnder
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.rgba(0, 0, 0, AppTheme.dark ? 0.5 : 0.12) }
                    GradientStop { position: 1; color: "transparent" }
                }
            }

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                spacing: 12
                AppBarLogo {}
                ColumnLayout {
                    spacing: 0
                    Label {
                        textFormat: Text.PlainText
                        color: AppTheme.onSurface
                        text: "Photos"
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                    }
                    Label {
                        textFormat: Text.PlainText
                        text: "Device backup & drop"
                        font.pixelSize: 11
                        color: AppTheme.onSurfaceVariant
                    }
                }
                Item { Layout.fillWidth: true }
                AbstractButton {
                    id: avatar
                    objectName: "diagnosticsButton"
                    implicitWidth: 40
                    implicitHeight: 40
                    onClicked: diagnostics.open()
                    background: Rectangle {
                        radius: 20
                        color: AppTheme.primaryContainer
                    }
                    contentItem: Item {
                        Icon {
                            anchors.centerIn: parent
                            name: "cloud_done"
                            size: 22
                            color: AppTheme.primary
                        }
                        Rectangle {
                            x: parent.width - 10
                            y: parent.height - 10
                            width: 10
                            height: 10
                            radius: 5
                            color: "#34A853"
                            border.color: AppTheme.appBar
                            border.width: 2
                        }
                    }
                }
            }
        }

        // ---- Body: at most 880 wide, centred ----
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ColumnLayout {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width, 880)
                height: parent.height
                spacing: 0
                UpdateBanner {
                    home: home
                    visible: home.updateAvailable
                    Layout.margins: 16
                    Layout.bottomMargin: 0
                }
                StackLayout {
                    id: body
                    objectName: "body"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    currentIndex: home.bodyIndex
                    QuickDropScreen { id: quickDrop; home: home }
                    NearbyScreen { id: nearby; home: home }
                    BackupScreen { id: backup; home: home }
                    FoldersScreen { id: folders; home: home }
                    DevicesScreen { id: devices; home: home }
                }
            }
        }

        // ---- Navigation ----
        NavigationBar {
            objectName: "navigationBar"
            Layout.fillWidth: true
            currentIndex: home.selectedTab
            onSelected: (index) => home.setSelectedTab(index)
        }
    }

    SnackBar {
        id: snack
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 96
        z: 10
    }

    DiagnosticsSheet {
        id: diagnostics
        home: home
    }
    FolderQrDialog {
        id: qrDialog
        home: home
    }

    PairDialog {
        home: home
    }

    Connections {
        target: home
        function onSnackRequested(message, tone) { snack.show(message, tone) }
        function onFolderQrDialogRequested(name, ticket) { qrDialog.show(name, ticket) }
    }
}
