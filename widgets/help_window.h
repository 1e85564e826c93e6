#pragma once

#include "widgets/browser_window.h"

#include <QString>

// What the help window shows: the page `link` of the product's `section`,
// in language `lang`, for product `version`; `offlineRoot` holds one folder
// per language with the same pages for when the service cannot be reached.
struct HelpContext {
    QString lang;
    QString offlineRoot;
    QString link;
    QString section;
    QString version = QStringLiteral("1.0");
};

// The product's online help: asks the maker's knowledge-base service for the
// page of its context as soon as it is built, and shows the local copy when
// the service does not answer. After such a failure, showing the window asks
// the service again.
class HelpWindow : public BrowserWindow {
    Q_OBJECT
public:
    explicit HelpWindow(const HelpContext &context, QWidget *parent = nullptr);

    void retrieveHelpContent();
    // Fetches the page again (reload) when the last fetch failed and none is
    // out; a view with nothing of a page in it says "loading" meanwhile.
    void retryAfterFailure();

    // The language the service is asked for.
    QString helpLanguage() const { return m_context.lang; }
    // The local folder the last fallback read from; empty before any.
    QString offlineFolder() const { return m_offlineFolder; }

    // The service's language for a UI language: a few are renamed, those the
    // service does not offer become English.
    static QString helpLanguageFor(const QString &uiLanguage);
    // Shown when neither the service nor a local page gave the window anything.
    static QString offlineNotice();
    // Shown while a fetch runs in place of that notice.
    static QString loadingNotice();

protected:
    void fallbackOffline() override;
    void showEvent(QShowEvent *event) override;

private:
    HelpContext m_context;
    QString m_offlineFolder;
    bool m_fetchFailed = false;
};
