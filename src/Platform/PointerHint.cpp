#include "PointerHint.h"

namespace PointerHint {
namespace {
std::optional<QPoint> g_place;
bool g_active = false;
} // namespace

std::optional<QPoint> current()
{
    return g_active ? g_place : std::nullopt;
}

Scope::Scope()
    : m_outer(g_place)
    , m_outerActive(g_active)
{
    g_active = true;
    g_place.reset();
}

Scope::~Scope()
{
    g_place = m_outer;
    g_active = m_outerActive;
}

void Scope::set(std::optional<QPoint> at)
{
    g_place = at;
}

} // namespace PointerHint
