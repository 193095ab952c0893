// The "Photos" tab: direct transfer, send or receive.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Layouts

Flickable {
    id: screen
    objectName: "quickDropScreen"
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

        Card {
            RowLayout {
                spacing: 16
                Rectangle {
                    width: 48
                    height: 48
                    radius: 24
                    color: AppTheme.primaryContainer
                    Icon {
                        anchors.centerIn: parent
                        name: "swap_horiz"
                        color: AppTheme.primary
                    }
                }
                SectionHeading {
                    title: "Direct transfer"
                    line: "Send photos and files directly to another phone or computer."
                }
            }
        }

        SegmentedChoice {
            objectName: "dropModeChoice"
            segments: [{ label: "Send", icon: "arrow_upward" }, { label: "Receive", icon: "arrow_downward" }]
            value: screen.home.dropMode
            onChosen: (value) => screen.home.setDropMode(value)
        }

        DropSendView {
            home: screen.home
            visible: screen.home.dropMode === 0
        }
        DropReceiveView {
            home: screen.home
            visible: screen.home.dropMode !== 0
        }
    }
}
