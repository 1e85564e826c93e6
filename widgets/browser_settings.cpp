/*
 * Keeps the settings in one function-local static Values, created on first use with the build
 * defaults. Setters overwrite it in place and reset assigns a fresh Values, so every reader sees
 * the latest write.
 */
#include "widgets/browser_settings.h"

#ifndef VANE_HELP_SERVICE_ADDRESS
#define VANE_HELP_SERVICE_ADDRESS "https://kb.norvane.com"
#endif

namespace {

constexpr int kDefaultReplyTimeoutMs = 10000;

struct Values {
    QUrl helpService{QStringLiteral(VANE_HELP_SERVICE_ADDRESS)};
    int replyTimeoutMs = kDefaultReplyTimeoutMs;
};

Values &values() {
    static Values current;
    return current;
}

} // namespace

QUrl BrowserSettings::helpServiceAddress() {
    return values().helpService;
}

void BrowserSettings::setHelpServiceAddress(const QUrl &address) {
    values().helpService = address;
}

int BrowserSettings::replyTimeoutMs() {
    return values().replyTimeoutMs;
}

void BrowserSettings::setReplyTimeoutMs(int ms) {
    values().replyTimeoutMs = ms;
}

void BrowserSettings::reset() {
    values() = Values();
}
