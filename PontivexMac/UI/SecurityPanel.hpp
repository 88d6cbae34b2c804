// The security page: how the connection to the other computer is protected (the trusted partner,
// authentication and encryption in the current session, input released on disconnection), what
// stays private, and links to the product's terms and privacy policy. Read-only over the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QUrl>
#include <QWidget>

#include "App/AppObservers.hpp"

class MacAppModel;
class QLabel;
class ThemedLabel;

class SecurityPanel : public QWidget {
public:
    // The product's web site (scheme and host), set when the application is built.
    static std::string_view siteAddress();
    static constexpr std::string_view kTermsPath = "/korvan/terms/";
    static constexpr std::string_view kPrivacyPath = "/korvan/privacy/";

    explicit SecurityPanel(MacAppModel& model, QWidget* parent = nullptr);
    // With another site address (tests).
    SecurityPanel(MacAppModel& model, std::string site, QWidget* parent = nullptr);

    // The page's address on the site; none unless the site is an https address made of a host
    // (and an optional port) alone.
    static std::optional<QUrl> linkAddress(std::string_view site, std::string_view path);
    // "Zaufany partner: " and the first 12 characters of the id, or "Brak wybranego partnera".
    static QString partnerLine(const std::optional<std::string>& selectedPeer);

    QLabel* partner() const { return partner_; }
    QLabel* termsLink() const { return terms_; }
    QLabel* privacyLink() const { return privacy_; }
    // The value of each row, in page order.
    ThemedLabel* value(int row) const { return values_[row]; }

private:
    void sync();

    MacAppModel& model_;
    AppObservers::Token observation_;
    QLabel* partner_;
    ThemedLabel* values_[5];
    QLabel* terms_;
    QLabel* privacy_;
};
