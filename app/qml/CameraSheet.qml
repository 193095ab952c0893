// The camera sheet: pick photos and videos to send, or back up the camera
// roll to this computer.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

BottomSheet {
    id: sheet
    objectName: "cameraSheet"
    required property var home
    cornerRadius: 24

    FileDialog {
        id: galleryPicker
        objectName: "galleryPicker"
        title: "Choose from gallery"
        fileMode: FileDialog.OpenFiles
        nameFilters: ["Images and videos (*.jpg *.jpeg *.png *.gif *.heic *.webp *.bmp *.mp4 *.mov *.mkv *.avi *.webm *.JPG *.JPEG *.PNG *.MP4 *.MOV)"]
        onAccepted: sheet.home.chooseFromGallery(selectedFiles)
    }

    RowLayout {
        spacing: 16
        Rectangle {
            width: 48
            height: 48
            radius: 12
            color: AppTheme.folderIconBackground
            Icon { anchors.centerIn: parent; name: "photo_library"; color: "#9334E6" }
        }
        SectionHeading {
            title: "Camera"
            line: "Camera roll"
        }
    }
    KButton {
        objectName: "chooseFromGalleryButton"
        Layout.fillWidth: true
        kind: "outlined"
        text: "Choose from gallery"
        iconName: "photo"
        onClicked: {
            sheet.close()
            galleryPicker.open()
        }
    }
    Rectangle { Layout.fillWidth: true; height: 1; color: AppTheme.outlineVariant }
    KButton {
        objectName: "backUpToComputerButton"
        Layout.fillWidth: true
        kind: "tonal"
        text: "Back up to computer"
        iconName: "cloud_upload"
        busy: sheet.home.sharingFolder
        enabled: !sheet.home.sharingFolder
        onClicked: {
            sheet.close()
            sheet.home.backUpToComputer()
        }
    }
}
