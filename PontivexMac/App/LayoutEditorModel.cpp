/*
 * Implements the layout editor's two helpers that need no virtual call of their own: the Mac-peer
 * membership test over the settings, and the text for a session's layout save result.
 */
#include "App/LayoutEditorModel.hpp"

#include <algorithm>

#include "AppAPI/L10n.hpp"

// False when no peer is selected or there is no Mac peer list; an empty list also gives false.
bool LayoutEditorModel::selectedPeerIsMac() const {
    const NativeSettings& s = settings();
    if (!s.selected_peer || !s.mac_peers) return false;
    return std::ranges::find(*s.mac_peers, *s.selected_peer) != s.mac_peers->end();
}

// Negative codes also fall to the default message.
std::string layoutSaveMessage(int code) {
    switch (code) {
    case 0:
        return L10n::text("Układ zapisany. Wznów sterowanie, aby użyć go w nowej sesji.");
    case 1:
        return L10n::text("Nieprawidłowe ustawienia układu.");
    case 2:
        return L10n::text("Monitory nakładają się lub mają nieprawidłowe rozmiary.");
    case 3:
        return L10n::text("Topologia zmieniła się. Połącz ponownie i odśwież edytor.");
    default:
        return L10n::text("Nie można zapisać układu.");
    }
}
