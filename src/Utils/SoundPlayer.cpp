#include "SoundPlayer.h"

#include <QSoundEffect>
#include <QUrl>

SoundPlayer::SoundPlayer(ResourceLocator::Roots roots, QObject *parent)
    : QObject(parent)
    , m_roots(std::move(roots))
{
    preload(QStringLiteral("beg"), QStringLiteral("WAV"));
    preload(QStringLiteral("end"), QStringLiteral("WAV"));
}

SoundPlayer::~SoundPlayer() = default;

void SoundPlayer::preload(const QString &name, const QString &ext)
{
    const QString file = ResourceLocator::path(name, ext, QStringLiteral("audio"), m_roots);
    if (file.isEmpty())
        return;
    auto *effect = new QSoundEffect(this);
    // The sample is decoded now, so a play needs no file access; a file that cannot be decoded
    // drops its player and the cue stays silent.
    connect(effect, &QSoundEffect::statusChanged, this, [this, name, effect] {
        if (effect->status() == QSoundEffect::Error && m_players.value(name) == effect) {
            m_players.remove(name);
            effect->deleteLater();
        }
    });
    effect->setSource(QUrl::fromLocalFile(file));
    if (effect->status() == QSoundEffect::Error) {
        delete effect;
        return;
    }
    m_players.insert(name, effect);
}

void SoundPlayer::play(const QString &name)
{
    QSoundEffect *effect = m_players.value(name);
    if (!effect)
        return;
    // Rewind: a cue that is still sounding starts again from the beginning.
    effect->stop();
    effect->play();
}

bool SoundPlayer::hasPlayer(const QString &name) const
{
    return m_players.contains(name);
}

QSoundEffect *SoundPlayer::player(const QString &name) const
{
    return m_players.value(name);
}
