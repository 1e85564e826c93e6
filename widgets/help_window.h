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
// the service does not answer.
class HelpWindow : public BrowserWindow {
    Q_OBJECT
public:
    explicit HelpWindow(const HelpContext &context, QWidget *parent = nullptr);

    void retrieveHelpContent();

    // The language the service is asked for.
    QString helpLanguage() const { return m_context.lang; }
    // The local folder the last fallback read from; empty before any.
    QString offlineFolder() const { return m_offlineFolder; }

    // The service's language for a UI language: a few are renamed, those the
    // service does not offer become English.
    static QString helpLanguageFor(const QString &uiLanguage);
    // Shown when neither the service nor a local page gave the window anything.
    static QString offlineNotice();

protected:
    void fallbackOffline() override;

private:
    HelpContext m_context;
    QString m_offlineFolder;
};
