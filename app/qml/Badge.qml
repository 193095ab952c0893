// A small rounded label in a colour of its own.
import QtQuick
import Kavri.App
import QtQuick.Controls

Rectangle {
    property alias text: label.text
    property color tone: AppTheme.success
    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 4
    radius: 6
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.15)
    Label {
        textFormat: Text.PlainText
        id: label
        anchors.centerIn: parent
        font.pixelSize: 10
        font.bold: true
        font.letterSpacing: 0.5
        color: parent.tone
    }
}
