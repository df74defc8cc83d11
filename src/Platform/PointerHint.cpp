#include "PointerHint.h"

#include <utility>

namespace PointerHint {
namespace {
// Set only inside a scope, on the scope's thread: outside every scope it is empty.
thread_local std::optional<QPoint> t_place;
} // namespace

std::optional<QPoint> current()
{
    return t_place;
}

Scope::Scope()
    : m_outer(std::exchange(t_place, std::nullopt))
{ }

Scope::~Scope()
{
    t_place = m_outer;
}

void Scope::set(std::optional<QPoint> at)
{
    t_place = at;
}

} // namespace PointerHint
