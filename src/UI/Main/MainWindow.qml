import QtQuick
import QtQuick.Window
import Dictra

Window {
    id: root

    title: "Dictra"
    width: 580
    height: 620
    minimumWidth: 480
    minimumHeight: 500
    visible: true
    color: Colors.appBackground

    Text {
        anchors.centerIn: parent
        text: Strings.t.appName
        color: Colors.textPrimary
        font.pixelSize: 22
        font.bold: true
    }
}
