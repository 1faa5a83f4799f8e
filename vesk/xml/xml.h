#pragma once
// Decoding of XML files into records: the configuration, lock-policy,
// resource and watchdog files are read this way.
//
// A record names its fields to a Binder in `bind`; the Binder fills those the
// element holds and leaves the others as they were. Names are local names
// (a name-space prefix is ignored) and compared exactly.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vesk/base/error.h"

namespace vesk::xml {

// Elements nest at most this deep; a deeper document is refused.
inline constexpr int MaxDepth = 1000;

class Binder;
struct Node;

// A record the loader decodes into. `defaults()` runs each time an element of
// this record is met, before its attributes and children are bound
// (configuration sections pre-fill their defaults there).
struct Record {
    virtual ~Record() = default;
    virtual void defaults() {}
    virtual void bind(Binder& b) = 0;
};

// Binds by name; unknown attributes, children and character data are ignored.
// After the first value that cannot be decoded every further call is a no-op
// and the loader reports that value.
class Binder {
public:
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;

    // Text: the value as written.
    void attr(std::string_view name, std::string& field);
    // Integers: a decimal number, white space around it allowed, "" = 0; a
    // value outside the field's range fails.
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void attr(std::string_view name, T& field) {
        if constexpr (std::is_signed_v<T>) {
            long long v = 0;
            if (signedAttr(name, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()))
                field = static_cast<T>(v);
        } else {
            unsigned long long v = 0;
            if (unsignedAttr(name, v, std::numeric_limits<T>::max())) field = static_cast<T>(v);
        }
    }
    void attr(std::string_view name, double& field);  // "" = 0
    // 1 t T TRUE true True / 0 f F FALSE false False, "" = false.
    void attr(std::string_view name, bool& field);

    // Each child element of that name decodes into `field` (defaults first).
    void child(std::string_view name, Record& field);
    // The character data of the child element of that name (the last one).
    void text(std::string_view name, std::string& field);
    // One item per child element of that name, appended in file order.
    // T: a Record subtype or std::string (the child's character data).
    template <class T>
    void list(std::string_view name, std::vector<T>& field) {
        if constexpr (std::is_same_v<T, std::string>) {
            eachChild(name, [&](Binder& b) { field.push_back(b.charData()); });
        } else {
            static_assert(std::is_base_of_v<Record, T>, "list items are records or texts");
            eachChild(name, [&](Binder& b) {
                T item;
                item.defaults();
                item.bind(b);
                field.push_back(std::move(item));
            });
        }
    }

    // The character data directly inside this element.
    std::string charData() const;

    bool failed() const;

private:
    friend class Walker;
    Binder(const Node& node, Error& error) : node_(node), error_(error) {}

    const std::string* findAttr(std::string_view name) const;
    bool decodeAttr(std::string_view name, const char* kind, const std::function<bool(std::string_view)>& parse);
    bool signedAttr(std::string_view name, long long& value, long long min, long long max);
    bool unsignedAttr(std::string_view name, unsigned long long& value, unsigned long long max);
    void eachChild(std::string_view name, const std::function<void(Binder&)>& fn);
    void setError(std::string text);

    const Node& node_;
    Error& error_;
};

// `LoadXML` on a document held in memory; `sourceName` stands for the file
// name in error texts.
Error Decode(std::string_view document, const std::string& sourceName, const std::string& elementName,
             Record& element);

}  // namespace vesk::xml

namespace vesk {

// Decodes every element named `elementName` of `xmlFile`, in file order, into
// `element`. Errors: "Can't open the file '%s'" (also for anything but a
// regular file, which is never waited on); "The %s has somethine wrong. %s"
// when a value cannot be decoded, a wanted element is cut off by broken XML,
// elements nest deeper than xml::MaxDepth, or the document is not well-formed
// before any wanted element was decoded. A
// well-formed document without such an element leaves `element` untouched.
Error LoadXML(const std::string& xmlFile, const std::string& elementName, xml::Record& element);

}  // namespace vesk
