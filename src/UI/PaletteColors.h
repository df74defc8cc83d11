/*
 * Gives QML read access to the colours of the C++ palette. Each property reads through a getter
 * that returns the Palette value of the same name as a QColor, so the object keeps no colours of
 * its own. The properties are CONSTANT and have no change signal: a binding that has read a colour
 * is not evaluated again on its account.
 */
#pragma once

#include "Core/Palette.h"

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

// Used only as pointer types in create(), so declarations are enough here.
class QQmlEngine;
class QJSEngine;

// The palette for QML: `Colors.accent`, `Colors.surfaceLight`, ... (QtQuick already has a type
// named Palette, which would hide ours.)
class PaletteColors : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Colors)
    QML_SINGLETON
    Q_PROPERTY(QColor appBackground READ appBackground CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor accentLight READ accentLight CONSTANT)
    Q_PROPERTY(QColor textPrimary READ textPrimary CONSTANT)
    Q_PROPERTY(QColor textSecondary READ textSecondary CONSTANT)
    Q_PROPERTY(QColor textTertiary READ textTertiary CONSTANT)
    Q_PROPERTY(QColor textHint READ textHint CONSTANT)
    Q_PROPERTY(QColor success READ success CONSTANT)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QColor errorLight READ errorLight CONSTANT)
    Q_PROPERTY(QColor warning READ warning CONSTANT)
    Q_PROPERTY(QColor sectionHeading READ sectionHeading CONSTANT)
    Q_PROPERTY(QColor purple READ purple CONSTANT)
    Q_PROPERTY(QColor borderDefault READ borderDefault CONSTANT)
    Q_PROPERTY(QColor borderMedium READ borderMedium CONSTANT)
    Q_PROPERTY(QColor borderStrong READ borderStrong CONSTANT)
    Q_PROPERTY(QColor surfaceLight READ surfaceLight CONSTANT)
    Q_PROPERTY(QColor surfaceHover READ surfaceHover CONSTANT)
    Q_PROPERTY(QColor surfaceDark READ surfaceDark CONSTANT)
    Q_PROPERTY(QColor processingBg READ processingBg CONSTANT)
    Q_PROPERTY(QColor processingBorder READ processingBorder CONSTANT)
    Q_PROPERTY(QColor barColor READ barColor CONSTANT)

public:
    // Made at the first call and never deleted, so the reference stays valid until the process
    // ends. The object belongs to the thread of that first call, which has to be the QML engine's
    // thread.
    static PaletteColors &shared();
    // The engine finds this function by its name and signature. It would prefer a public default
    // constructor and build an object of its own, so the constructor has to stay private. Both
    // arguments go unused: the result is the same for every engine.
    static PaletteColors *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    // QML sees these getters only through the properties above; a new colour needs both a getter
    // and a Q_PROPERTY.
    QColor appBackground() const { return Palette::appBackground; }
    QColor accent() const { return Palette::accent; }
    QColor accentLight() const { return Palette::accentLight; }
    QColor textPrimary() const { return Palette::textPrimary; }
    QColor textSecondary() const { return Palette::textSecondary; }
    QColor textTertiary() const { return Palette::textTertiary; }
    QColor textHint() const { return Palette::textHint; }
    QColor success() const { return Palette::success; }
    QColor error() const { return Palette::error; }
    QColor errorLight() const { return Palette::errorLight; }
    QColor warning() const { return Palette::warning; }
    QColor sectionHeading() const { return Palette::sectionHeading; }
    QColor purple() const { return Palette::purple; }
    QColor borderDefault() const { return Palette::borderDefault; }
    QColor borderMedium() const { return Palette::borderMedium; }
    QColor borderStrong() const { return Palette::borderStrong; }
    QColor surfaceLight() const { return Palette::surfaceLight; }
    QColor surfaceHover() const { return Palette::surfaceHover; }
    QColor surfaceDark() const { return Palette::surfaceDark; }
    QColor processingBg() const { return Palette::processingBg; }
    QColor processingBorder() const { return Palette::processingBorder; }
    QColor barColor() const { return Palette::barColor; }

private:
    // Only shared(): the QML engine must take the one instance from create().
    PaletteColors() = default;
};
