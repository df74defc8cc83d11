import QtQuick
import Dictra

// The nine-bar level meter: bars 3 points wide, 3 apart, 3 to 17 points high.
Item {
    id: root

    required property real level

    implicitWidth: bars.implicitWidth
    implicitHeight: 20

    LevelMeterModel {
        id: meter
        objectName: "levelMeterModel"
        level: root.level
        active: root.visible && root.Window.visibility !== Window.Hidden
    }

    Row {
        id: bars
        anchors.centerIn: parent
        spacing: 3
        Repeater {
            model: 9
            Rectangle {
                required property int index
                anchors.verticalCenter: parent.verticalCenter
                width: 3
                height: 3 + 14 * (meter.bars[index] ?? 0)
                radius: 1.5
                color: Colors.barColor
            }
        }
    }
}
