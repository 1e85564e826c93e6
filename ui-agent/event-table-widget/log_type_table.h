#pragma once

// What the event table shows for each activity-log type: which catalogue row,
// how the row's placeholders are filled and from which JSON keys. The rows are
// data; one renderer (event_table_widget.cpp) serves them all.

namespace eventlog {

// How a text is built from its catalogue row.
enum class TextForm : unsigned char {
    Fixed,       // the row's text as it is
    Numbered,    // placeholders numbered %1.. and filled from `values`, in order
    FilledFirst, // as Numbered, but the rich text does not colour the values
    Named,       // each {name} filled from the JSON key of that name
};

// Where the value of one numbered placeholder comes from.
enum class ValueFrom : unsigned char {
    None,         // no more values
    Text,         // a JSON string; anything else is empty
    Empty,        // always empty, no key read
    TriggerEvent, // an integer code (0 when absent) shown as the event's name
    AuthReason,   // an integer server code shown as the reason of a refused login
    AsNamed,      // converted like a named placeholder (whole numbers shown whole)
};

struct ValueSpec {
    ValueFrom from = ValueFrom::None;
    const char *key = nullptr;
};

enum RowFlag : unsigned {
    kPercentText = 1u << 0, // the catalogue text carries %1.. itself
    kCbtMark = 1u << 1,     // " [CBT]" follows the sentence when "cbt" is true
};

constexpr int kMaxValues = 3;

struct LogTypeRow {
    int type;
    const char *catalogueKey;
    TextForm plainForm;
    TextForm richForm;
    ValueSpec values[kMaxValues];
    unsigned flags = 0;
};

// The row of `type`, or nullptr for a type that has no text.
const LogTypeRow *findLogType(int type);

// Every row, in ascending order of type.
const LogTypeRow *logTypeRows(int *count);

// Catalogue key of a trigger-event code; nullptr outside the known codes.
const char *triggerEventKey(int code);
// Catalogue key of the reason for a server code refusing the agent's login;
// every code without a reason of its own gives the internal-error key.
const char *authReasonKey(int code);

} // namespace eventlog
