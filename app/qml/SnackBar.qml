// The snack bar: one message at a time, shown for 4 seconds; a new one takes
// the place of the one shown.
import QtQuick
import Kavri.App
import QtQuick.Controls

Rectangle {
    id: snack
    objectName: "snackBar"
    property alias text: label.text
    property int tone: 0  // HomeScreenState.SnackTone

    function show(message, messageTone) {
        label.text = message
        tone = messageTone
        visible = true
        hideTimer.restart()
    }

    visible: false
    width: Math.min(parent.width - 32, 600)
    height: label.implicitHeight + 28
    radius: 8
    color: tone === 1 ? "#1E8E3E" : (tone === 2 ? "#1A73E8" : (AppTheme.dark ? "#E8EAED" : "#323232"))

    Label {
        textFormat: Text.PlainText
        id: label
        objectName: "snackText"
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        width: parent.width - 32
        wrapMode: Text.WrapAnywhere
        // Names from the network can be long: a few lines at most.
        maximumLineCount: 4
        elide: Text.ElideRight
        font.pixelSize: 14
        color: snack.tone === 0 && AppTheme.dark ? "#202124" : "#FFFFFF"
    }

    Timer {
        id: hideTimer
        interval: 4000
        onTriggered: snack.visible = false
    }
}
