#pragma once

#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

// The one table of the shell command lines the daemon runs, each a printf-style
// template under a short key. Every value filled in becomes exactly one shell
// word (or, for CommandTemplate::Words, one word per item), whatever it holds:
// names of volumes, users or snapshots never change what a command does.
class CommandTemplate {
public:
    // Several words for one unquoted slot (a disk and its scheme, a list of
    // partitions), each quoted on its own.
    struct Words {
        std::vector<std::string> items;
    };

    // One value for a slot: text, a number or a list of words.
    class Argument {
    public:
        Argument(const char *text);
        Argument(const std::string &text) : m_kind(Kind::Text), m_text(text) {}
        Argument(const Words &words) : m_kind(Kind::WordList), m_words(words.items) {}
        template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
        Argument(T number)
            : m_kind(Kind::Number), m_negative(std::is_signed_v<T> && number < 0),
              m_number(static_cast<unsigned long long>(number)) {}

    private:
        friend class CommandTemplate;
        enum class Kind { Text, Number, WordList };
        Kind m_kind;
        bool m_negative = false;
        unsigned long long m_number = 0;
        std::string m_text;
        std::vector<std::string> m_words;
    };

    static CommandTemplate &getInstance();

    // The template of `key` with its conversions (%s, %d, %llu) filled from
    // the arguments in order. Throws std::out_of_range for an unknown key and
    // std::invalid_argument for a missing argument, text given for a number,
    // a text holding a NUL byte, several words for a quoted slot, or a user
    // slot given something that is not a user name.
    template <typename... Args>
    std::string getFilledCommand(const std::string &key, const Args &...args) const {
        const std::string &format = m_templates.at(key);
        return fill(key, format, std::vector<Argument>{Argument(args)...});
    }

    // A short user name as the account tools accept it: letters, digits, "_",
    // "." and "-", not starting with "-" or ".", at most 255 bytes. Names read
    // from the output of other commands must pass before they are used.
    static bool isValidUserName(const std::string &name);

    CommandTemplate(const CommandTemplate &) = delete;
    CommandTemplate &operator=(const CommandTemplate &) = delete;

private:
    CommandTemplate();
    static std::string fill(const std::string &key, const std::string &format,
                            const std::vector<Argument> &args);

    std::unordered_map<std::string, std::string> m_templates;
};
