// A rounded card holding a column.
import QtQuick
import Kavri.App
import QtQuick.Layouts

Rectangle {
    id: card
    default property alias content: column.data
    property real padding: 16
    property alias spacing: column.spacing
    property bool filled: true

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2 * padding
    radius: 16
    color: filled ? AppTheme.surfaceContainerHighest : AppTheme.surface
    border.color: AppTheme.outlineVariant
    border.width: 1
    Behavior on color { ColorAnimation { duration: AppTheme.transitionMs } }

    ColumnLayout {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: 12
    }
}
