// The engine's state, the app's version and the manual update check.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Layouts

BottomSheet {
    id: sheet
    objectName: "diagnosticsSheet"
    required property var home
    cornerRadius: 20

    component DiagRow: RowLayout {
        property alias label: labelText.text
        property alias value: valueText.text
        property string valueName
        Layout.fillWidth: true
        spacing: 16
        Label {
            textFormat: Text.PlainText
            id: labelText
            color: AppTheme.onSurface
            font.pixelSize: 13
            font.bold: true
        }
        Label {
            textFormat: Text.PlainText
            id: valueText
            objectName: parent.valueName
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            font.pixelSize: 13
            color: AppTheme.onSurfaceVariant
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }

    Label {
        textFormat: Text.PlainText
        color: AppTheme.onSurface
        text: "Kavri System Diagnostics"
        font.pixelSize: 18
        font.bold: true
        Layout.bottomMargin: 8
    }
    DiagRow { label: "Kavri Engine"; value: sheet.home.engineStatusText; valueName: "diagEngine" }
    DiagRow { label: "Node ID"; value: sheet.home.nodeIdText; valueName: "diagNodeId" }
    DiagRow { label: "Listening Port"; value: sheet.home.portText; valueName: "diagPort" }
    DiagRow { label: "Encryption"; value: "TLS 1.3 End-to-End" }
    DiagRow { label: "Integrity Check"; value: "BLAKE3 Cryptographic Chunking" }
    DiagRow { label: "Zero-Custody"; value: "Direct Peer-to-Peer (No Cloud Servers)" }
    DiagRow { label: "App Version"; value: sheet.home.appVersionText; valueName: "diagVersion" }

    KButton {
        objectName: "checkForUpdatesButton"
        Layout.fillWidth: true
        Layout.topMargin: 8
        kind: "outlined"
        text: "Check for Updates"
        iconName: "refresh"
        busy: sheet.home.checkingUpdate
        enabled: !sheet.home.checkingUpdate
        onClicked: sheet.home.checkForAppUpdates(true)
    }
    KButton {
        Layout.fillWidth: true
        text: "Close"
        onClicked: sheet.close()
    }
}
