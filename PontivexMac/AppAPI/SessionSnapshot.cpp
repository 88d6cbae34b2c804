/*
 * Gives the idle snapshot its clipboard text, translated at construction.
 */
#include "AppAPI/SessionSnapshot.hpp"

#include "AppAPI/L10n.hpp"

SessionSnapshot::SessionSnapshot() : clipboardStatus(L10n::text("Brak aktywnego połączenia")) {}
