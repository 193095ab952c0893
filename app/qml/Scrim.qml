// The veil behind a modal sheet or dialog (set as its Overlay.modal).
import QtQuick
import Kavri.App

Rectangle {
    objectName: "scrim"
    color: AppTheme.scrim
    Behavior on opacity { NumberAnimation { duration: 150 } }
}
