import QtQuick
import QtQuick.Window

Window {
    id: root
    title: "Dictra"
    width: 580
    height: 620
    minimumWidth: 480
    minimumHeight: 500
    visible: true
    color: "#1A1A2E"
}
