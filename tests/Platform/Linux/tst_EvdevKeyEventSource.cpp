#include "Platform/Linux/EvdevKeyEventSource.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

// Needs /dev/uinput to make a keyboard the source can grab; exits 77 (skipped) without it.
class tst_EvdevKeyEventSource : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void seesAndSwallowsKeysOfAVirtualKeyboard()
    {
        libevdev *dev = libevdev_new();
        libevdev_set_name(dev, "dictra test keyboard");
        libevdev_enable_event_type(dev, EV_KEY);
        for (int code : {KEY_A, KEY_ENTER, KEY_F19, KEY_Q})
            libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
        libevdev_uinput *keyboard = nullptr;
        QCOMPARE(libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &keyboard), 0);

        EvdevKeyEventSource source;
        QList<KeyEvent> seen;
        QTRY_VERIFY(source.start([&seen](const KeyEvent &e) {
            seen.append(e);
            return e.keyCode != 80;
        }));
        libevdev_uinput_write_event(keyboard, EV_KEY, KEY_F19, 1);
        libevdev_uinput_write_event(keyboard, EV_SYN, SYN_REPORT, 0);
        QTRY_VERIFY(!seen.isEmpty());
        QCOMPARE(seen.first().keyCode, 80);
        source.stop();
        libevdev_uinput_destroy(keyboard);
        libevdev_free(dev);
    }

    void isAvailableWhereTheDevicesAre()
    {
        QVERIFY(EvdevKeyEventSource::isAvailable() || !QFile::exists("/dev/input"));
    }
};

int main(int argc, char **argv)
{
    if (::access("/dev/uinput", R_OK | W_OK) != 0)
        return 77;
    QCoreApplication app(argc, argv);
    tst_EvdevKeyEventSource test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_EvdevKeyEventSource.moc"
