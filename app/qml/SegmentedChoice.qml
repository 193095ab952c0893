// A two-or-more segment choice (Material 3 segmented button).
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: choice
    // [{ label: "...", icon: "..." }, ...]; the value of a segment is its index.
    property var segments: []
    property int value: 0
    signal chosen(int value)

    Layout.fillWidth: true
    implicitHeight: 40
    radius: height / 2
    color: "transparent"
    border.color: AppTheme.outlineVariant
    border.width: 1

    RowLayout {
        anchors.fill: parent
        anchors.margins: 1
        spacing: 0
        Repeater {
            model: choice.segments
            AbstractButton {
                id: segment
                objectName: "segment_" + modelData.label
                required property var modelData
                required property int index
                readonly property bool selected: choice.value === index
                Layout.fillWidth: true
                Layout.fillHeight: true
                onClicked: choice.chosen(index)
                background: Rectangle {
                    radius: choice.radius
                    color: segment.selected ? AppTheme.primaryContainer : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 6
                    Item { Layout.fillWidth: true }
                    Icon {
                        name: segment.selected ? "check" : (segment.modelData.icon || "")
                        visible: name.length > 0
                        size: 18
                    }
                    Label {
                        textFormat: Text.PlainText
                        color: AppTheme.onSurface
                        text: segment.modelData.label
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                    }
                    Item { Layout.fillWidth: true }
                }
            }
        }
    }
}
