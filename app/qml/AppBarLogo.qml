// The four-dot logo: red, blue, yellow, green.
import QtQuick
import Kavri.App

Item {
    implicitWidth: 28
    implicitHeight: 28
    Grid {
        anchors.centerIn: parent
        columns: 2
        spacing: 4
        Repeater {
            model: ["#EA4335", "#4285F4", "#FBBC05", "#34A853"]
            Rectangle {
                width: 12
                height: 12
                radius: 6
                color: modelData
            }
        }
    }
}
