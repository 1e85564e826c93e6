/*
 * Tests SummaryWidget, the page that summarises a server's task template, and its flow for
 * changing the backup type. refresh takes the content the daemon hands on and fills each row's
 * value label, showing or hiding rows by device type; the first tests vary serverContent and check
 * row texts, tooltips and visibility. Clicking the backup type row asks for an administrator
 * account, sends auth_admin through the GlobalConnecter hub, and on success offers a type dialog.
 * HubSpy answers these requests in place of the communicator, and whenShownIf handlers answer each
 * dialog as it appears, with guard ending any dialog no handler closed. The last test sends the
 * account check through the real ServiceCommunicator to a DaemonDouble.
 */
#include "ui-agent/common/error_helper.h"
#include "ui-agent/common/global_connecter.h"
#include "ui-agent/common/service_communicator.h"
#include "ui-agent/input-dialog/combo_box_select_widget.h"
#include "ui-agent/input-dialog/input_account_widget.h"
#include "ui-agent/tests/daemon_link_fixture.h"
#include "ui-agent/tests/input_form_fixture.h"
#include "ui-agent/wizard/display_label.h"
#include "ui-agent/wizard/summary_widget.h"
#include "widgets/message_label.h"
#include "widgets/vane_combo_box.h"
#include "widgets/vane_input_sheet.h"
#include "widgets/vane_message_sheet.h"

#include <QApplication>
#include <QPointer>
#include <QTextDocument>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace inputform {
namespace {

using Row = SummaryWidget::Row;

// Builds a string array; with no values it is an empty array, which differs from the null PObject
// some cases use.
PObject texts(std::initializer_list<const char *> values) {
    PObject list;
    list = PObject::array_type();
    for (const char *v : values) {
        list.asArray().push_back(PObject(v));
    }
    return list;
}

// Stores the number as an int value, the form the template's numeric members take.
PObject integer(long long value) {
    PObject v;
    v = static_cast<int>(value);
    return v;
}

// The content of a link waiting for confirmation, as the daemon hands it on:
// the template's JSON members as JSON texts.
PObject serverContent(int deviceType) {
    PObject content;
    content["server_name"] = "nas.example";
    content["temp_device"]["user_name"] = "alice";
    content["temp_device"]["backup_type"] = integer(deviceType);
    PObject &t = content["task_template"];
    t["template_name"] = "Office Macs";
    t["share_name"] = "backup-share";
    t["source_type"] = integer(2);
    t["users_permissioned_by_name"] = texts({"alice", "bob"});
    t["groups_permissioned_by_name"] = texts({"admins"});
    t["sched_content"] = R"({"schedule_setting_type": 3, "run_weekday": [6], "run_hour": 9,
        "run_min": 30, "startup": true, "enable_backup_window": true})";
    t["retention_policy"] = R"({"keep_all": true})";
    t["enable_app_aware_bkp"] = integer(0);
    t["enable_compress_transfer"] = integer(0);
    t["enable_encrypt_transfer"] = integer(1);
    t["enable_verification"] = integer(1);
    t["storage_compress"] = integer(1);
    t["storage_encrypt"] = integer(0);
    t["pre_post_script_setting"] = R"({"script_exec_mode": 1})";
    t["bandwidth_content"] = R"({"enable": true, "backup_bandwidth_number": 20,
        "backup_bandwidth_base": 1})";
    t["backup_cache_content"] = R"({"cached_enabled": false})";
    return content;
}

class SummaryTest : public InputFormTest {
protected:
    // Each test starts with a fresh page, sized before anything is measured.
    void SetUp() override {
        InputFormTest::SetUp();
        page = std::make_unique<SummaryWidget>(nullptr);
        page->resize(620, 900);
    }
    // The page goes first; then pending deferred deletions run, so objects queued with deleteLater
    // do not outlive the test.
    void TearDown() override {
        page.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // These helpers read the value label of a row; shown tests isHidden, which works on a page
    // never put on screen.
    QString value(Row row) const { return page->row(row)->value()->text(); }
    QString tip(Row row) const { return page->row(row)->value()->toolTip(); }
    bool shown(Row row) const { return !page->row(row)->isHidden(); }

    std::unique_ptr<SummaryWidget> page;
};

// ---- showing the server's template ----

TEST_F(SummaryTest, RefreshShowsTheServersTemplate) {
    // Each case applies change to the template of serverContent, refreshes a fresh page, and
    // checks only the rows it lists.
    const QString enable = QStringLiteral("Enable");
    const QString disabled = QStringLiteral("Disabled");
    const QString none = QStringLiteral("None");
    const struct Case {
        const char *name;
        int deviceType;
        std::function<void(PObject &t)> change;
        std::vector<std::pair<Row, QString>> values;
        std::vector<std::pair<Row, bool>> visible;
    } cases[] = {
        {"whole template, PC",
         2,
         [](PObject &) {},
         {{SummaryWidget::AddressRow, "nas.example"},
          {SummaryWidget::UsernameRow, "alice"},
          {SummaryWidget::TemplateRow, "Office Macs"},
          {SummaryWidget::DestinationRow, "backup-share"},
          {SummaryWidget::SourceTypeRow, "System volumes backup"},
          {SummaryWidget::BackupTypeRow, "PC"},
          {SummaryWidget::PrivilegeRow, "alice, bob, admins"},
          {SummaryWidget::TimeScheduleRow, "Saturday\nStart at: 09:30(Daily/Weekly)"},
          {SummaryWidget::EventScheduleRow, "startup"},
          {SummaryWidget::RetentionRow, "Keep all versions"},
          {SummaryWidget::BackupWindowRow, enable},
          {SummaryWidget::TransferCompressionRow, disabled},
          {SummaryWidget::TransferEncryptionRow, enable},
          {SummaryWidget::BandwidthRow, "20 MB/s"},
          {SummaryWidget::DestinationCompressionRow, enable},
          {SummaryWidget::DestinationEncryptionRow, disabled},
          {SummaryWidget::BackupCacheRow, disabled}},
         {{SummaryWidget::EventScheduleRow, true},
          {SummaryWidget::AppAwareRow, false},
          {SummaryWidget::VerificationRow, false},
          {SummaryWidget::ScriptsRow, false},
          {SummaryWidget::BackupCacheRow, false}}},
        {"whole template, physical server",
         3,
         [](PObject &) {},
         {{SummaryWidget::BackupTypeRow, "Physical server"},
          {SummaryWidget::AppAwareRow, disabled},
          {SummaryWidget::VerificationRow, enable},
          {SummaryWidget::ScriptsRow, enable}},
         {{SummaryWidget::EventScheduleRow, false},
          {SummaryWidget::AppAwareRow, true},
          {SummaryWidget::VerificationRow, true},
          {SummaryWidget::ScriptsRow, true}}},
        {"other types count as physical server",
         9,
         [](PObject &) {},
         {{SummaryWidget::BackupTypeRow, "Physical server"}},
         {{SummaryWidget::AppAwareRow, true}}},
        {"days at 7:05",
         2,
         [](PObject &t) {
             // Weekdays count from Sunday as 0, so 1 and 3 are Monday and Wednesday; type 1 is by
             // time alone, so the event row reads Disabled.
             t["sched_content"] = R"({"schedule_setting_type": 1, "run_weekday": [1, 3],
                 "run_hour": 7, "run_min": 5})";
         },
         {{SummaryWidget::TimeScheduleRow, "Monday, Wednesday\nStart at: 07:05(Daily/Weekly)"},
          {SummaryWidget::EventScheduleRow, disabled},
          {SummaryWidget::BackupWindowRow, disabled}},
         {}},
        {"hourly",
         2,
         [](PObject &t) {
             // A repeat_hour switches the suffix from "(Daily/Weekly)" to "(Hourly)".
             t["sched_content"] = R"({"schedule_setting_type": 1, "run_weekday": [1, 3],
                 "run_hour": 7, "run_min": 5, "repeat_hour": 1})";
         },
         {{SummaryWidget::TimeScheduleRow, "Monday, Wednesday\nStart at: 07:05(Hourly)"}},
         {}},
        {"days 7 and -1 skipped",
         2,
         [](PObject &t) {
             // Only 0 to 6 name a day: 7 and -1 are dropped, and the others keep the order given.
             t["sched_content"] = R"({"schedule_setting_type": 1, "run_weekday": [7, 0, -1, 5],
                 "run_hour": 23, "run_min": 59})";
         },
         {{SummaryWidget::TimeScheduleRow, "Sunday, Friday\nStart at: 23:59(Daily/Weekly)"}},
         {}},
        {"no days, and a fraction reads 0",
         2,
         [](PObject &t) {
             // No days leave an empty first line; an hour with a fraction and a minute given as a
             // string both read as 0.
             t["sched_content"] = R"({"schedule_setting_type": 1, "run_weekday": [],
                 "run_hour": 4096.5, "run_min": "5"})";
         },
         {{SummaryWidget::TimeScheduleRow, "\nStart at: 00:00(Daily/Weekly)"}},
         {}},
        {"events only",
         2,
         [](PObject &t) {
             // Type 2 is events alone: the time row reads "Manual backup", and events marked true
             // are listed, screen lock before sign-out.
             t["sched_content"] = R"({"schedule_setting_type": 2, "log_off": true,
                 "screen_lock": true, "startup": false})";
         },
         {{SummaryWidget::TimeScheduleRow, "Manual backup"},
          {SummaryWidget::EventScheduleRow, "screen locked, signing out"}},
         {}},
        {"a number is not true",
         2,
         [](PObject &t) {
             // Only JSON true counts, so a 1 turns on neither the screen lock event nor the backup
             // window.
             t["sched_content"] = R"({"schedule_setting_type": 2, "screen_lock": 1,
                 "startup": true, "enable_backup_window": 1})";
         },
         {{SummaryWidget::EventScheduleRow, "startup"}, {SummaryWidget::BackupWindowRow, disabled}},
         {}},
        {"time and events",
         2,
         [](PObject &t) {
             t["sched_content"] = R"({"schedule_setting_type": 3, "run_weekday": [2],
                 "run_hour": 12, "run_min": 0, "log_off": true})";
         },
         {{SummaryWidget::TimeScheduleRow, "Tuesday\nStart at: 12:00(Daily/Weekly)"},
          {SummaryWidget::EventScheduleRow, "signing out"}},
         {}},
        {"neither by time nor by event",
         2,
         [](PObject &t) {
             // Type 0 shows neither, even with startup true.
             t["sched_content"] = R"({"schedule_setting_type": 0, "startup": true})";
         },
         {{SummaryWidget::TimeScheduleRow, "Manual backup"},
          {SummaryWidget::EventScheduleRow, disabled}},
         {}},
        {"schedule that is not JSON",
         2,
         [](PObject &t) { t["sched_content"] = "not json"; },
         {{SummaryWidget::TimeScheduleRow, "Manual backup"},
          {SummaryWidget::EventScheduleRow, disabled},
          {SummaryWidget::BackupWindowRow, disabled}},
         {}},
        {"cache on the data volume in GB",
         2,
         [](PObject &t) {
             // The volume name must match "{DataVolume}" exactly to read as the data volume; unit
             // 1 reads as GB.
             t["backup_cache_content"] = R"({"cached_enabled": true,
                 "cached_volume_name": "{DataVolume}", "cached_volume_space_lower_bound_unit": 1,
                 "cached_volume_space_lower_bound_value": 10})";
         },
         {{SummaryWidget::BackupCacheRow,
           "Cache location is maximum available space of data volume, Cache fails when the disk "
           "space is lower than 10 GB"}},
         {}},
        {"cache on another volume in per cent",
         2,
         [](PObject &t) {
             // The lowercase name is not recognised and reads as the system volume; unit 0 reads
             // as per cent.
             t["backup_cache_content"] = R"({"cached_enabled": true,
                 "cached_volume_name": "{datavolume}", "cached_volume_space_lower_bound_unit": 0,
                 "cached_volume_space_lower_bound_value": 15})";
         },
         {{SummaryWidget::BackupCacheRow,
           "Cache location is system volume, Cache fails when the disk space is lower than 15 %"}},
         {}},
        {"bandwidth in KB/s",
         2,
         [](PObject &t) {
             // Base 0 gives KB/s and base 1 MB/s, with the number unchanged.
             t["bandwidth_content"] = R"({"enable": true, "backup_bandwidth_number": 512,
                 "backup_bandwidth_base": 0})";
         },
         {{SummaryWidget::BandwidthRow, "512 KB/s"}},
         {}},
        {"bandwidth in MB/s",
         2,
         [](PObject &t) {
             t["bandwidth_content"] = R"({"enable": true, "backup_bandwidth_number": 512,
                 "backup_bandwidth_base": 1})";
         },
         {{SummaryWidget::BandwidthRow, "512 MB/s"}},
         {}},
        {"bandwidth off",
         2,
         [](PObject &t) { t["bandwidth_content"] = R"({"enable": false})"; },
         {{SummaryWidget::BandwidthRow, disabled}},
         {}},
        {"retention with advanced settings",
         2,
         [](PObject &t) { t["retention_policy"] = R"({"keep_all": false, "keep_days": 30})"; },
         {{SummaryWidget::RetentionRow, "Advanced retention policy settings"}},
         {}},
        {"no one may restore",
         2,
         [](PObject &t) {
             // An empty user list and a null group list both count as nobody: the row reads None.
             t["users_permissioned_by_name"] = texts({});
             t["groups_permissioned_by_name"] = PObject();
         },
         {{SummaryWidget::PrivilegeRow, none}},
         {}},
        {"groups alone",
         2,
         [](PObject &t) { t["users_permissioned_by_name"] = PObject(); },
         {{SummaryWidget::PrivilegeRow, "admins"}},
         {}},
        {"source types 1 and 3",
         2,
         [](PObject &t) { t["source_type"] = integer(1); },
         {{SummaryWidget::SourceTypeRow, "Entire device backup"}},
         {}},
        {"source type 0",
         2,
         [](PObject &t) { t["source_type"] = integer(0); },
         {{SummaryWidget::SourceTypeRow, none}},
         {}},
        {"source type 4",
         2,
         [](PObject &t) { t["source_type"] = integer(4); },
         {{SummaryWidget::SourceTypeRow, none}},
         {}},
        {"no destination",
         2,
         [](PObject &t) { t["share_name"] = ""; },
         {{SummaryWidget::DestinationRow, none}, {SummaryWidget::SourceTypeRow, none}},
         {}},
        {"server with scripts off",
         3,
         [](PObject &t) { t["pre_post_script_setting"] = R"({"script_exec_mode": 0})"; },
         {{SummaryWidget::ScriptsRow, disabled}},
         {{SummaryWidget::ScriptsRow, true}}},
    };
    // A fresh page per case keeps rows hidden or filled by an earlier case from leaking in.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        page = std::make_unique<SummaryWidget>(nullptr);
        PObject content = serverContent(c.deviceType);
        c.change(content["task_template"]);
        page->refresh(content);
        // getBackupType returns the device's number as sent, 9 included, though the row shows
        // "Physical server".
        EXPECT_EQ(static_cast<int>(page->getBackupType()), c.deviceType);
        for (const auto &v : c.values) {
            EXPECT_EQ(value(v.first), v.second) << "row " << v.first;
        }
        for (const auto &v : c.visible) {
            EXPECT_EQ(shown(v.first), v.second) << "row " << v.first;
        }
    }
}

// No device, no server name, and a template without any members.
TEST_F(SummaryTest, EmptyTemplateShowsNoneAndDisabled) {
    // Set before refresh; a template without bandwidth_content leaves this text, and with no base
    // member the unit reads KB/s.
    page->setBandwidthControl(R"({"enable": true, "backup_bandwidth_number": 3})");
    PObject content;
    content["task_template"] = PObject::map_type();
    page->refresh(content);
    for (Row row : {SummaryWidget::PrivilegeRow, SummaryWidget::SourceTypeRow,
                    SummaryWidget::TemplateRow, SummaryWidget::DestinationRow}) {
        EXPECT_EQ(value(row), "None") << row;
        EXPECT_EQ(tip(row), "None") << row;
    }
    // An empty template reads as advanced retention and a manual schedule.
    EXPECT_EQ(value(SummaryWidget::RetentionRow), "Advanced retention policy settings");
    EXPECT_EQ(value(SummaryWidget::TimeScheduleRow), "Manual backup");
    for (Row row :
         {SummaryWidget::EventScheduleRow, SummaryWidget::BackupWindowRow,
          SummaryWidget::TransferCompressionRow, SummaryWidget::TransferEncryptionRow,
          SummaryWidget::DestinationCompressionRow, SummaryWidget::DestinationEncryptionRow}) {
        EXPECT_EQ(value(row), "Disabled") << row;
    }
    EXPECT_EQ(value(SummaryWidget::BandwidthRow), "3 KB/s") << "left as it was";
    // With no temp_device, the type stays the page's start value, PC.
    EXPECT_EQ(value(SummaryWidget::BackupTypeRow), "PC") << "the start value";
    EXPECT_EQ(value(SummaryWidget::AddressRow), "");
}

// refresh without temp_device keeps the address, user and type from the earlier refresh, even
// though a new server_name is given; the template still updates.
TEST_F(SummaryTest, ContentWithoutDeviceOrNullKeepsWhatIsShown) {
    page->refresh(serverContent(3));
    PObject noDevice = serverContent(2);
    noDevice["temp_device"].clear();
    noDevice.asMap().erase("temp_device");
    noDevice["server_name"] = "other.example";
    noDevice["task_template"]["template_name"] = "Second";
    page->refresh(noDevice);
    EXPECT_EQ(value(SummaryWidget::AddressRow), "nas.example");
    EXPECT_EQ(value(SummaryWidget::UsernameRow), "alice");
    EXPECT_EQ(value(SummaryWidget::BackupTypeRow), "Physical server");
    EXPECT_EQ(value(SummaryWidget::TemplateRow), "Second");
    EXPECT_TRUE(shown(SummaryWidget::ScriptsRow)) << "the earlier type still counts";

    // refresh with a null PObject re-renders the content stored last, so the hand-set template
    // name is replaced again.
    page->setTemplateName("changed by hand");
    page->refresh(PObject());
    EXPECT_EQ(value(SummaryWidget::TemplateRow), "Second") << "the stored content again";
}

// When a schedule turns every event off, the event row keeps the text it had.
TEST_F(SummaryTest, EventRowKeepsItsTextWhenNoEventIsOn) {
    page->setSchedule(R"({"schedule_setting_type": 2, "startup": true})");
    page->setSchedule(R"({"schedule_setting_type": 2, "startup": false})");
    EXPECT_EQ(value(SummaryWidget::EventScheduleRow), "startup");
}

// The server's names are shown as they are written, never read as markup.
TEST_F(SummaryTest, ServerTextIsShownAsTypedNotAsMarkup) {
    // Qt draws a label or a tool tip as markup when it looks like markup.
    for (const char *probe : {"<b>Bold</b>", "a & b", "<i>", "&lt;i&gt; x", "Office Macs"}) {
        // The server's text goes into every name row, with an empty group list so the privilege
        // row holds that text alone.
        SCOPED_TRACE(probe);
        const QString typed = QString::fromLatin1(probe);
        PObject content = serverContent(1);
        content["server_name"] = probe;
        content["temp_device"]["user_name"] = probe;
        content["task_template"]["template_name"] = probe;
        content["task_template"]["share_name"] = probe;
        content["task_template"]["users_permissioned_by_name"] = texts({probe});
        content["task_template"]["groups_permissioned_by_name"] = texts({});
        page->refresh(content);
        for (Row row :
             {SummaryWidget::AddressRow, SummaryWidget::UsernameRow, SummaryWidget::TemplateRow,
              SummaryWidget::DestinationRow, SummaryWidget::PrivilegeRow}) {
            const QLabel *label = page->row(row)->value();
            // Markup if forced to rich text, or left on AutoText with a text that Qt would take
            // for markup.
            const bool markup =
                label->textFormat() == Qt::RichText ||
                (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            EXPECT_FALSE(markup) << row;
            EXPECT_EQ(label->text(), typed) << row;
            // toolTipAsShown renders the tooltip as Qt would, so text that looks like markup must
            // be escaped in the tooltip to show as typed.
            EXPECT_EQ(vanegui::toolTipAsShown(tip(row)).toStdString(), typed.toStdString()) << row;
            // Text that Qt would not read as markup goes into the tooltip unchanged.
            if (!Qt::mightBeRichText(typed)) {
                EXPECT_EQ(tip(row), typed) << row << ": a text Qt shows as it stands is left alone";
            }
        }
    }
}

// A name long enough to be elided in every name row.
TEST_F(SummaryTest, LongNamesAreElidedWithTheFullTextAsTooltip) {
    const QString longName = QString("very-long-server-name-").repeated(5) + "example";
    page->setIp(longName);
    page->setUsername(longName);
    page->setTemplateName(longName);
    page->setShareName(longName);
    page->setRestorePrivilege({longName, QStringLiteral("admins")});
    for (Row row :
         {SummaryWidget::AddressRow, SummaryWidget::UsernameRow, SummaryWidget::TemplateRow,
          SummaryWidget::DestinationRow, SummaryWidget::PrivilegeRow}) {
        // Elided texts end in the ellipsis character and fit within 270 pixels of the application
        // font.
        EXPECT_TRUE(value(row).endsWith(QChar(0x2026))) << row << " " << value(row).toStdString();
        EXPECT_LE(QFontMetrics(QApplication::font()).horizontalAdvance(value(row)), 270) << row;
    }
    // Tooltips keep the full text; the privilege tooltip joins users and groups with ", ".
    EXPECT_EQ(tip(SummaryWidget::AddressRow), longName);
    EXPECT_EQ(tip(SummaryWidget::PrivilegeRow), longName + ", admins");
    // Unlike the other rows, the destination's tooltip holds the elided text, as this check pins.
    EXPECT_EQ(tip(SummaryWidget::DestinationRow), value(SummaryWidget::DestinationRow))
        << "the destination's tooltip is the elided text";
    // The description label of a row is 270 pixels wide.
    EXPECT_EQ(page->row(SummaryWidget::AddressRow)->description()->width(), 270);
}

// ---- the administrator's change of backup type ----

// Stands in for the client manager on the hub: records each request of the
// page and answers it with the next scripted reply, queued as the real
// communicator's answer is.
class HubSpy : public QObject {
public:
    // Records each request on the hub; when a reply is queued, it takes the front one, sets its
    // action from the request and emits it to the sender on a zero-delay timer, so the reply
    // arrives after the page's send has returned. With nothing queued the request is recorded and
    // never answered.
    HubSpy() {
        QObject::connect(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryService, this,
                         [this](const QObject *sender, PObject request) {
                             requests.push_back(request);
                             if (replies.empty()) {
                                 return;
                             }
                             PObject reply = replies.front();
                             replies.pop_front();
                             reply["action"] = request["action"].asString();
                             QTimer::singleShot(0, this, [sender, reply] {
                                 emit GlobalConnecter::getInstance()->sigQueryServiceDone(sender,
                                                                                          reply);
                             });
                         });
    }
    // Every request seen, in order; tests clear it between cases.
    std::vector<PObject> requests;
    // Replies given out one per request, front first.
    std::deque<PObject> replies;
};

// A refusal: an error map with the code and a reason.
PObject errorReply(int code) {
    PObject reply;
    reply["error"]["code"] = integer(code);
    reply["error"]["reason"] = "refused";
    return reply;
}

// An empty map, with no error: the login succeeded.
PObject success() {
    PObject reply;
    reply = PObject::map_type();
    return reply;
}

// The account and type dialogs are both UserInputDialogs; only their input widget tells them
// apart.
bool isAccountDialog(QWidget *w) {
    auto *d = dynamic_cast<UserInputDialog *>(w);
    return d != nullptr && dynamic_cast<InputAccountWidget *>(d->getInputWidget()) != nullptr;
}

bool isTypeDialog(QWidget *w) {
    auto *d = dynamic_cast<UserInputDialog *>(w);
    return d != nullptr && dynamic_cast<ComboBoxSelectWidget *>(d->getInputWidget()) != nullptr;
}

// A warning is a message sheet with an OK button.
bool isWarning(QWidget *w) {
    auto *s = dynamic_cast<VaneMessageSheet *>(w);
    return s != nullptr && s->button(QMessageBox::Ok) != nullptr;
}

// Types the user name as keys, inserts the password and clicks OK, which sends the account check.
void enterAccount(UserInputDialog *dialog, const char *user, const char *password) {
    QTest::keyClicks(field(dialog, "username"), QString::fromUtf8(user));
    // Typed keys are Latin-1 only; the password may hold any character.
    field(dialog, "password")->insert(QString::fromUtf8(password));
    QTest::mouseClick(okOf(dialog), Qt::LeftButton);
}

// Ends a dialog that no step answered, so a fault cannot hang the test.
void guard(QWidget *dialog) {
    // Held through QPointer, so a dialog destroyed within 8 seconds is skipped; one still visible
    // fails the test and is quit.
    QPointer<QWidget> target(dialog);
    QTimer::singleShot(8000, qApp, [target] {
        if (target && target->isVisible()) {
            ADD_FAILURE() << "dialog still open after the time-out";
            if (auto *d = dynamic_cast<UserInputDialog *>(target.data())) {
                d->quit();
            }
        }
    });
}

class ChangeTypeTest : public SummaryTest {
protected:
    // The backup type row's value label is what starts the change when clicked.
    void clickBackupType() {
        QTest::mouseClick(page->row(SummaryWidget::BackupTypeRow)->value(), Qt::LeftButton);
    }

    // Opens the account dialog from the backup type row, logs in (answered
    // by `replies`) and picks `type` in the type dialog.
    void changeType(int type) {
        // One successful reply, for the one login this change needs.
        spy.replies = {success()};
        vanegui::whenShownIf(isAccountDialog, [](QWidget *w) {
            guard(w);
            enterAccount(static_cast<UserInputDialog *>(w), "admin", "secret");
        });
        // Both handlers are set before the click: as the checks right after clickBackupType show,
        // the click returns only after the dialogs have closed.
        chooseWhenAsked(type);
        clickBackupType();
    }

    void chooseWhenAsked(int type) {
        vanegui::whenShownIf(isTypeDialog, [this, type](QWidget *w) {
            guard(w);
            auto *dialog = static_cast<UserInputDialog *>(w);
            // Title and item texts are kept so tests can check them after the dialog closes.
            typeDialogTitle = dialog->windowTitle();
            VaneComboBox *combo =
                static_cast<ComboBoxSelectWidget *>(dialog->getInputWidget())->comboBox();
            for (int i = 0; i < combo->count(); ++i) {
                typeChoices << combo->itemText(i);
            }
            // Items carry the backup type number as their data, so findData picks the item for
            // type.
            combo->setCurrentIndex(combo->findData(type));
            QTest::mouseClick(okOf(dialog), Qt::LeftButton);
        });
    }

    HubSpy spy;
    QString typeDialogTitle;
    QStringList typeChoices;
};

// The first reply, 4101, makes the page ask for a one-time code in a sheet over the account
// dialog; the second completes the login.
TEST_F(ChangeTypeTest, OneTimeCodeResendsTheSameAccountThenTheTypeIsChosen) {
    page->refresh(serverContent(3));
    page->show();
    spy.replies = {errorReply(4101), success()};
    QString otpPrompt;
    vanegui::whenShownIf(isAccountDialog, [&](QWidget *w) {
        guard(w);
        // The account dialog is titled with row 9, the app name.
        EXPECT_EQ(w->windowTitle(), StrTable::LoadStr(9));
        vanegui::whenShown<VaneInputSheet>([&](VaneInputSheet *sheet) {
            otpPrompt = sheet->findChild<MessageLabel *>()
                            ? sheet->findChild<MessageLabel *>()->text()
                            : QString();
            QTest::keyClicks(sheet->getLineEdit(), QStringLiteral("654321"));
            sheet->button(QMessageBox::Ok)->click();
        });
        // A password with a two-byte UTF-8 sequence checks that it reaches the request unchanged.
        enterAccount(static_cast<UserInputDialog *>(w), "admin",
                     "s\xC3\xA9"
                     "cret");
    });
    chooseWhenAsked(2);
    clickBackupType();

    ASSERT_EQ(spy.requests.size(), 2u);
    const PObject &first = spy.requests[0];
    EXPECT_EQ(first["action"].asString(), "auth_admin");
    EXPECT_EQ(first["username"].asString(), "admin");
    EXPECT_EQ(first["password"].asString(), "s\xC3\xA9"
                                            "cret")
        << "UTF-8";
    // The first attempt carries no otp member; the second resends the same account with the code.
    EXPECT_FALSE(first.hasMember("otp"));
    const PObject &second = spy.requests[1];
    EXPECT_EQ(second["username"].asString(), "admin");
    EXPECT_EQ(second["password"].asString(), first["password"].asString());
    EXPECT_EQ(second["otp"].asString(), "654321");
    // The prompt holds row 84, the type dialog is titled with row 122, and it offers two types;
    // choosing 2 leaves PC.
    EXPECT_TRUE(otpPrompt.contains(StrTable::LoadStr(84)));
    EXPECT_EQ(typeDialogTitle, StrTable::LoadStr(122));
    EXPECT_EQ(typeChoices, (QStringList{"PC", "Physical server"}));
    EXPECT_EQ(page->getBackupType(), vanenvk::BACKUP_TYPE_PC);
}

// Cancelling the code prompt sends nothing more, and the account dialog stays open and uncovered.
TEST_F(ChangeTypeTest, CancelledCodeSendsNothingAndTheDialogStaysOpen) {
    page->refresh(serverContent(2));
    spy.replies = {errorReply(4101)};
    bool openAfterCancel = false;
    // Starts at true, so a timer that never ran also fails the check.
    bool coveredAfterCancel = true;
    vanegui::whenShownIf(isAccountDialog, [&](QWidget *w) {
        guard(w);
        auto *dialog = static_cast<UserInputDialog *>(w);
        vanegui::whenShown<VaneInputSheet>([&, dialog](VaneInputSheet *sheet) {
            // Discard is the prompt's cancel button.
            sheet->button(QMessageBox::Discard)->click();
            // Checked 50 ms later, after the sheet had time to close; then the dialog is cancelled
            // so the click returns.
            QTimer::singleShot(50, dialog, [&, dialog] {
                openAfterCancel = dialog->isVisible();
                coveredAfterCancel = dialog->findChild<VaneMessageSheet *>()->isVisible();
                QTest::mouseClick(cancelOf(dialog), Qt::LeftButton);
            });
        });
        enterAccount(dialog, "admin", "secret");
    });
    clickBackupType();
    EXPECT_EQ(spy.requests.size(), 1u) << "nothing sent after the cancelled prompt";
    EXPECT_TRUE(openAfterCancel);
    EXPECT_FALSE(coveredAfterCancel) << "the user may correct the account";
    EXPECT_EQ(value(SummaryWidget::BackupTypeRow), "PC");
}

// Each refusal code shows its text: 53248 row 129, 4102 ErrorHelper's text, 20480 row 170.
TEST_F(ChangeTypeTest, RefusalsShowTheirTextAndKeepTheDialogOpen) {
    const struct {
        int code;
        QString text;
    } cases[] = {
        {53248, StrTable::LoadStr(129)},
        {4102, ErrorHelper::fromProtocolError(4102)},
        {20480, StrTable::LoadStr(170)},
    };
    page->refresh(serverContent(2));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Each case starts with no recorded requests and one refusal queued.
        spy.requests.clear();
        spy.replies = {errorReply(c.code)};
        QString shownText;
        bool openAfterWarning = false;
        vanegui::whenShownIf(isAccountDialog, [&](QWidget *w) {
            guard(w);
            auto *dialog = static_cast<UserInputDialog *>(w);
            vanegui::whenShownIf(isWarning, [&, dialog](QWidget *s) {
                auto *sheet = static_cast<VaneMessageSheet *>(s);
                shownText = sheet->findChild<MessageLabel *>()->text();
                sheet->button(QMessageBox::Ok)->click();
                // After the warning closes, the account dialog must still be open, so the user can
                // try again.
                QTimer::singleShot(50, dialog, [&, dialog] {
                    openAfterWarning = dialog->isVisible();
                    QTest::mouseClick(cancelOf(dialog), Qt::LeftButton);
                });
            });
            enterAccount(dialog, "admin", "wrong");
        });
        clickBackupType();
        EXPECT_EQ(spy.requests.size(), 1u);
        EXPECT_TRUE(shownText.contains(c.text)) << shownText.toStdString();
        EXPECT_TRUE(openAfterWarning);
    }
}

// Choosing a type other than the device's own shows that type's default settings in place of the
// template's; choosing the device's type again brings the template back.
TEST_F(ChangeTypeTest, OtherTypeShowsItsDefaultsAndTheDevicesTypeTheTemplate) {
    const QString workdays = QStringLiteral(
        "Monday, Tuesday, Wednesday, Thursday, Friday\nStart at: 22:00(Daily/Weekly)");
    // The template of serverContent: verification on, compression off,
    // bandwidth 20 MB/s, a backup window and a Saturday schedule.
    const struct {
        // Choosing PC on a physical server: the PC defaults replace schedule, window, bandwidth
        // and transfer rows, while template name, retention and destination compression stay.
        int deviceType;
        int chosen;
        std::vector<std::pair<Row, QString>> values;
        std::vector<std::pair<Row, bool>> visible;
    } cases[] = {
        {3,
         2,
         {{SummaryWidget::TimeScheduleRow, workdays},
          {SummaryWidget::EventScheduleRow, "Disabled"},
          {SummaryWidget::BackupWindowRow, "Disabled"},
          {SummaryWidget::BandwidthRow, "Disabled"},
          {SummaryWidget::TransferCompressionRow, "Enable"},
          {SummaryWidget::TransferEncryptionRow, "Enable"},
          {SummaryWidget::TemplateRow, "Office Macs"},
          {SummaryWidget::RetentionRow, "Keep all versions"},
          {SummaryWidget::DestinationCompressionRow, "Enable"}},
         {{SummaryWidget::EventScheduleRow, true},
          {SummaryWidget::AppAwareRow, false},
          {SummaryWidget::VerificationRow, false},
          {SummaryWidget::ScriptsRow, false}}},
        {2,
         3,
         {{SummaryWidget::TimeScheduleRow, workdays},
          {SummaryWidget::AppAwareRow, "Enable"},
          {SummaryWidget::VerificationRow, "Disabled"},
          {SummaryWidget::ScriptsRow, "Disabled"},
          {SummaryWidget::BandwidthRow, "Disabled"},
          {SummaryWidget::TransferCompressionRow, "Enable"}},
         {{SummaryWidget::EventScheduleRow, false},
          {SummaryWidget::AppAwareRow, true},
          {SummaryWidget::VerificationRow, true},
          {SummaryWidget::ScriptsRow, true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chosen);
        // A fresh page per case, shown so that the clicks reach it.
        page = std::make_unique<SummaryWidget>(nullptr);
        page->refresh(serverContent(c.deviceType));
        page->show();
        changeType(c.chosen);
        EXPECT_EQ(static_cast<int>(page->getBackupType()), c.chosen);
        const QString link = value(SummaryWidget::BackupTypeRow);
        // Once changed, the type row shows the chosen type as a styled link.
        EXPECT_TRUE(link.startsWith("<a style=\"color:#0086E6; text-decoration:none; \""))
            << link.toStdString();
        EXPECT_TRUE(
            link.endsWith((c.chosen == 2 ? QString("PC") : QString("Physical server")) + "</a>"));
        for (const auto &v : c.values) {
            EXPECT_EQ(value(v.first), v.second) << "row " << v.first;
        }
        for (const auto &v : c.visible) {
            EXPECT_EQ(shown(v.first), v.second) << "row " << v.first;
        }

        // Back to the device's own type: the server's template again.
        changeType(c.deviceType);
        EXPECT_EQ(static_cast<int>(page->getBackupType()), c.deviceType);
        // The device's own type is shown as plain text again, with the template's schedule,
        // bandwidth and transfer settings.
        EXPECT_EQ(value(SummaryWidget::BackupTypeRow), c.deviceType == 2 ? "PC" : "Physical server")
            << "plain text again";
        EXPECT_EQ(value(SummaryWidget::TimeScheduleRow), "Saturday\nStart at: 09:30(Daily/Weekly)");
        EXPECT_EQ(value(SummaryWidget::BandwidthRow), "20 MB/s");
        EXPECT_EQ(value(SummaryWidget::TransferCompressionRow), "Disabled");
        EXPECT_EQ(shown(SummaryWidget::AppAwareRow), c.deviceType != 2);
        // Two auth_admin requests per case, one for each change.
        EXPECT_EQ(spy.requests.size(), 2u);
        spy.requests.clear();
    }
}

// A login not started by the backup type row must not lead to the type dialog.
TEST_F(ChangeTypeTest, LoginNotAskedByTheTypeRowLeadsToNoTypeChoice) {
    page->refresh(serverContent(2));
    spy.replies = {success()};
    // Any type dialog that shows is recorded and closed.
    struct TypeDialogWatch : QObject {
        TypeDialogWatch() { qApp->installEventFilter(this); }
        ~TypeDialogWatch() override { qApp->removeEventFilter(this); }
        // Any type dialog that shows is noted and quit on the next event loop turn, so a wrong
        // dialog cannot hang the test.
        bool eventFilter(QObject *o, QEvent *e) override {
            if (e->type() == QEvent::Show && o->isWidgetType() &&
                isTypeDialog(static_cast<QWidget *>(o))) {
                shown = true;
                auto *d = static_cast<UserInputDialog *>(o);
                QTimer::singleShot(0, d, [d] { d->quit(); });
            }
            return false;
        }
        bool shown = false;
    } watch;
    vanegui::whenShownIf(isAccountDialog, [](QWidget *w) {
        guard(w);
        enterAccount(static_cast<UserInputDialog *>(w), "admin", "secret");
    });
    // Called directly, not by the backup type row.
    QMetaObject::invokeMethod(page.get(), "slotShowUserInputDialog");
    // Read before the watch is destroyed at the end of the test.
    const bool typeDialogShown = watch.shown;
    EXPECT_EQ(spy.requests.size(), 1u);
    EXPECT_FALSE(typeDialogShown);
    // The type is left at PC.
    EXPECT_EQ(page->getBackupType(), vanenvk::BACKUP_TYPE_PC);
}

// showChangeBackupType opens the type dialog without any login, so there is no account to send a
// code with.
TEST_F(ChangeTypeTest, CodeForADialogWithoutAnAccountWarnsAndSendsNothing) {
    page->refresh(serverContent(2));
    QString warning;
    vanegui::whenShownIf(isTypeDialog, [&](QWidget *w) {
        guard(w);
        auto *dialog = static_cast<UserInputDialog *>(w);
        vanegui::whenShownIf(isWarning, [&, dialog](QWidget *s) {
            auto *sheet = static_cast<VaneMessageSheet *>(s);
            warning = sheet->findChild<MessageLabel *>()->text();
            sheet->button(QMessageBox::Ok)->click();
            QTimer::singleShot(0, dialog, [dialog] { dialog->quit(); });
        });
        // A code entered there gives the row 170 warning and sends no request.
        page->handleOtp(QStringLiteral("123456"));
    });
    page->showChangeBackupType();
    EXPECT_TRUE(spy.requests.empty());
    EXPECT_TRUE(warning.contains(StrTable::LoadStr(170))) << warning.toStdString();
}

// A reply for another sender is ignored, and so is one for the page while it holds no dialog.
TEST_F(ChangeTypeTest, RepliesToOtherSendersAreIgnored) {
    page->refresh(serverContent(2));
    QObject other;
    // No dialog is held and the reply is someone else's: nothing happens.
    emit GlobalConnecter::getInstance()->sigQueryServiceDone(&other, errorReply(53248));
    emit GlobalConnecter::getInstance()->sigQueryServiceDone(page.get(), errorReply(53248));
    // No dialog was opened by either reply.
    EXPECT_EQ(page->inputDialog(), nullptr);
}

// The account check through the real daemon link: a daemon that takes the
// request and answers with nothing (a null value) has checked nobody, so the
// type stays and the user is told.
class SummaryOverDaemonTest : public SummaryTest {
protected:
    // The root directory is sandboxed and the daemon started before each test; the tmp directory
    // is created first.
    void SetUp() override {
        SummaryTest::SetUp();
        std::filesystem::create_directories(sandbox.file("tmp"));
        ASSERT_EQ(daemon.start(), 0);
    }

    vanetest::TempDir sandbox;
    // Members are built in order: the environment variable is set before the daemon and link are
    // built, and is restored only after both are gone.
    vanetest::ScopedEnv sandboxEnv{"HALCYRA_ROOT", sandbox.path()};
    vanetest::DaemonDouble daemon;
    vaneuitest::OnThread<ServiceCommunicator> link;
};

TEST_F(SummaryOverDaemonTest, AnUnansweredAccountCheckKeepsTheDialogAndSaysSo) {
    page->refresh(serverContent(2));
    // The daemon takes auth_admin and answers with a null value, which the link delivers marked as
    // no answer.
    daemon.script("auth_admin", vanetest::DaemonDouble::Reply::null());
    QString shownText;
    bool openAfterWarning = false;
    vanegui::whenShownIf(isAccountDialog, [&](QWidget *w) {
        guard(w);
        auto *dialog = static_cast<UserInputDialog *>(w);
        vanegui::whenShownIf(isWarning, [&, dialog](QWidget *s) {
            auto *sheet = static_cast<VaneMessageSheet *>(s);
            shownText = sheet->findChild<MessageLabel *>()->text();
            sheet->button(QMessageBox::Ok)->click();
            QTimer::singleShot(50, dialog, [&, dialog] {
                openAfterWarning = dialog->isVisible();
                QTest::mouseClick(cancelOf(dialog), Qt::LeftButton);
            });
        });
        enterAccount(dialog, "admin", "secret");
    });
    // The real link is asynchronous, yet the checks below run right after the click returns.
    QTest::mouseClick(page->row(SummaryWidget::BackupTypeRow)->value(), Qt::LeftButton);
    EXPECT_EQ(daemon.requests().size(), 1u);
    // The warning holds row 156; trimmed drops that row's trailing no-break space, so the match
    // does not depend on how the warning ends.
    EXPECT_TRUE(shownText.contains(StrTable::LoadStr(156).trimmed())) << shownText.toStdString();
    EXPECT_TRUE(openAfterWarning);
    // The type stays PC because nobody was checked.
    EXPECT_EQ(value(SummaryWidget::BackupTypeRow), "PC");
}

} // namespace
} // namespace inputform
