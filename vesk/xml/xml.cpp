/*
 * Turns an XML document into a caller's record in two passes: expat callbacks first build a tree
 * of nodes, then a walk over that tree lets the record bind itself to the wanted elements. LoadXML
 * reads pieces from a file and Decode cuts them from memory; both feed a TreeBuilder and end in
 * decodeTree, which picks the failure to report. The tree survives a syntax error, so elements
 * closed before it can still be decoded. All Binders of a walk share one Error by reference, so
 * the first bad value, however deeply nested, stops the rest.
 */
#include "vesk/xml/xml.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/printf.h>

namespace vesk::xml {

// One element as far as the document was read.
struct Node {
    std::string name;  // local name
    std::vector<std::pair<std::string, std::string>> attrs;  // local name, value
    std::string text;  // character data directly inside
    std::vector<std::unique_ptr<Node>> children;
    bool closed = false;  // its end tag was read
};

namespace {

// Cuts at the first colon only: "a:b" gives "b", and "a:b:c" gives "b:c".
std::string_view localName(std::string_view name) {
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    size_t begin = s.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(space) - begin + 1);
}

// from_chars stops quietly at the first character it can't use, so the end pointer is compared
// too: "12x" parses as 12 but is refused here. It skips no white space and takes no leading plus;
// callers deal with both beforehand.
template <class T>
bool parseWhole(std::string_view s, T& value) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

// Builds the element tree of a document as far as it is well-formed.
class TreeBuilder {
public:
    // Expat keeps `this` as user data and open_ points at document_, so a builder must stay at the
    // address where it was constructed.
    TreeBuilder() : parser_(XML_ParserCreate("UTF-8")) {
        XML_SetUserData(parser_.get(), this);
        XML_SetElementHandler(parser_.get(), &TreeBuilder::onStart, &TreeBuilder::onEnd);
        XML_SetCharacterDataHandler(parser_.get(), &TreeBuilder::onText);
    }

    // Feeds the next piece; false once the document turned out broken.
    bool feed(std::string_view data, bool last) {
        // After an error the data isn't looked at, so callers may pass whatever remains, of any
        // size.
        if (!error_.empty()) return false;
        // Expat takes the length as an int, which the callers' 64 KiB pieces fit. Stopping for
        // depth also makes XML_Parse report an error, but error_ is already set then, and the test
        // keeps the depth message from being replaced by expat's abort text.
        if (XML_Parse(parser_.get(), data.data(), static_cast<int>(data.size()), last ? 1 : 0) ==
                XML_STATUS_ERROR &&
            error_.empty()) {
            error_ = fmt::sprintf("XML syntax error on line %d: %s",
                                  static_cast<long>(XML_GetCurrentLineNumber(parser_.get())),
                                  XML_ErrorString(XML_GetErrorCode(parser_.get())));
            return false;
        }
        return true;
    }

    // The first error wins; later ones are dropped.
    void fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
    }

    const std::string& error() const { return error_; }
    const Node& document() const { return document_; }
    // The document nests elements deeper than MaxDepth: it is refused
    // whatever was read before, and its tree ends at that depth.
    bool tooDeep() const { return tooDeep_; }

private:
    struct ParserFree {
        void operator()(XML_Parser p) const { XML_ParserFree(p); }
    };

    static void onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<TreeBuilder*>(data);
        if (self->tooDeep_) return;
        // open_ also holds document_, so its size is the number of open elements plus one. With
        // 1000 elements open it is 1001, and the next start tag is refused. The limit also bounds
        // the recursion in Walker::walk and in the destruction of the tree.
        if (self->open_.size() > static_cast<std::size_t>(MaxDepth)) {
            self->tooDeep_ = true;
            self->fail(fmt::sprintf("elements nested deeper than %d on line %d", MaxDepth,
                                    static_cast<long>(XML_GetCurrentLineNumber(self->parser_.get()))));
            // Expat may still deliver some callbacks after a stop, such as the end of an empty
            // element. That is why each handler tests tooDeep_: the refused element was never
            // pushed, and its end tag would otherwise close its parent.
            XML_StopParser(self->parser_.get(), XML_FALSE);
            return;
        }
        auto node = std::make_unique<Node>();
        node->name = localName(name);
        // Expat passes names and values alternately, ended by a null pointer.
        for (const XML_Char** a = attrs; *a != nullptr; a += 2)
            node->attrs.emplace_back(std::string(localName(a[0])), a[1]);
        // Taken before the move. The node lives on the heap, so this pointer stays good when the
        // parent's children vector grows.
        Node* raw = node.get();
        self->open_.back()->children.push_back(std::move(node));
        self->open_.push_back(raw);
    }

    static void onEnd(void* data, const XML_Char*) {
        auto* self = static_cast<TreeBuilder*>(data);
        if (self->tooDeep_) return;
        self->open_.back()->closed = true;
        self->open_.pop_back();
    }

    // One run of text may arrive in several calls, and `s` is not null-terminated, hence the
    // append by length. Text on both sides of a child is joined: "a<b/>c" yields "ac".
    static void onText(void* data, const XML_Char* s, int len) {
        auto* self = static_cast<TreeBuilder*>(data);
        if (self->tooDeep_) return;
        self->open_.back()->text.append(s, static_cast<size_t>(len));
    }

    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser_;
    Node document_;                      // holds the root element as its child
    // Non-owning pointers into the tree, innermost last. document_ stays at the bottom because
    // expat reports an end only for a started element, so back() is valid in the handlers.
    std::vector<Node*> open_{&document_};  // elements whose end tag is still to come
    std::string error_;
    bool tooDeep_ = false;
};

}  // namespace

// Finds the wanted elements in document order and decodes them.
class Walker {
public:
    Walker(const std::string& elementName, Record& element) : name_(elementName), element_(element) {}

    // Returns false when a decoding failed (error() tells why) or a wanted
    // element was cut off (cutOff()).
    bool walk(const Node& node) {
        for (const auto& child : node.children) {
            if (child->name == name_) {
                Binder b(*child, error_);
                element_.defaults();
                element_.bind(b);
                ++decoded_;
                // Tested before the cut-off, so a bad value inside an unfinished element is
                // reported as that value. In both cases the record has already been partly filled.
                if (error_) return false;
                if (!child->closed) {
                    cutOff_ = true;
                    return false;
                }
            } else if (!walk(*child)) {
                return false;
            }
        }
        return true;
    }

    const Error& error() const { return error_; }
    bool cutOff() const { return cutOff_; }
    int decoded() const { return decoded_; }

private:
    const std::string& name_;
    Record& element_;
    Error error_;
    bool cutOff_ = false;
    int decoded_ = 0;
};

namespace {

Error wrong(const std::string& sourceName, const std::string& cause) {
    return Error(fmt::sprintf("The %s has somethine wrong. %s", sourceName, cause));
}

// Depth is checked before anything is bound, so a too deep document leaves the record untouched.
// After that a bad value or a cut-off wanted element fails, while a syntax error behind the last
// complete wanted element is ignored.
Error decodeTree(const TreeBuilder& tree, const std::string& sourceName, const std::string& elementName,
                 Record& element) {
    if (tree.tooDeep()) return wrong(sourceName, tree.error());
    Walker walker(elementName, element);
    if (!walker.walk(tree.document())) {
        return wrong(sourceName, walker.cutOff() ? tree.error() : walker.error().text());
    }
    // A broken document counts only when nothing was read from it: a broken
    // configuration must not pass for an empty one.
    if (!tree.error().empty() && walker.decoded() == 0) return wrong(sourceName, tree.error());
    return Error();
}

}  // namespace

// Prefixes are already gone, so "a:x" and "b:x" both match "x" and the first one written wins. The
// pointer leads into the tree.
const std::string* Binder::findAttr(std::string_view name) const {
    for (const auto& [key, value] : node_.attrs)
        if (key == name) return &value;
    return nullptr;
}

bool Binder::failed() const { return static_cast<bool>(error_); }

void Binder::setError(std::string text) {
    if (!error_) error_ = Error(std::move(text));
}

void Binder::attr(std::string_view name, std::string& field) {
    if (failed()) return;
    if (const std::string* v = findAttr(name)) field = *v;
}

// False means either that the attribute is absent, which is no error and leaves the field alone,
// or that its value was refused, which sets the error. `parse` sees the trimmed value, while the
// message quotes it as written.
bool Binder::decodeAttr(std::string_view name, const char* kind,
                        const std::function<bool(std::string_view)>& parse) {
    if (failed()) return false;
    const std::string* raw = findAttr(name);
    if (raw == nullptr) return false;
    if (parse(trimSpace(*raw))) return true;
    setError(fmt::sprintf("attribute \"%s\": \"%s\" is not %s", std::string(name), *raw, kind));
    return false;
}

bool Binder::signedAttr(std::string_view name, long long& value, long long min, long long max) {
    return decodeAttr(name, "an integer in range", [&](std::string_view s) {
        bool negative = false;
        // The sign is taken off by hand because from_chars knows no plus. A lone sign or a doubled
        // one such as "+-5" is refused.
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
            negative = s.front() == '-';
            s.remove_prefix(1);
            if (s.empty() || s.front() == '+' || s.front() == '-') return false;
        }
        unsigned long long magnitude = 0;
        // Adding 1 before negating avoids overflow when min is the smallest long long. For min =
        // -128 this gives 127 + 1 = 128, so "-128" passes and "-129" fails.
        const unsigned long long limit =
            negative ? static_cast<unsigned long long>(-(min + 1)) + 1 : static_cast<unsigned long long>(max);
        if (!s.empty() && (!parseWhole(s, magnitude) || magnitude > limit)) return false;
        value = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
        return true;
    });
}

bool Binder::unsignedAttr(std::string_view name, unsigned long long& value, unsigned long long max) {
    return decodeAttr(name, "an unsigned integer in range", [&](std::string_view s) {
        unsigned long long v = 0;
        // Unlike signedAttr, a leading plus is refused here, since from_chars doesn't accept it.
        if (!s.empty() && (s.front() == '-' || !parseWhole(s, v) || v > max)) return false;
        value = v;
        return true;
    });
}

void Binder::attr(std::string_view name, double& field) {
    decodeAttr(name, "a number", [&](std::string_view s) {
        double v = 0;
        const bool plus = s.starts_with('+');
        if (plus) s.remove_prefix(1);
        // Without this, "+" would count as the empty value 0 and "+-1" would pass as -1.
        if (plus && (s.empty() || s.front() == '-')) return false;
        if (!s.empty() && !parseWhole(s, v)) return false;
        field = v;
        return true;
    });
}

void Binder::attr(std::string_view name, bool& field) {
    decodeAttr(name, "a boolean", [&](std::string_view s) {
        for (std::string_view t : {"", "0", "f", "F", "FALSE", "false", "False"}) {
            if (s == t) {
                field = false;
                return true;
            }
        }
        for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
            if (s == t) {
                field = true;
                return true;
            }
        }
        return false;
    });
}

// Visits direct children only. Each child's Binder gets the same error_, so a failure inside `fn`
// ends the loop before the next child.
void Binder::eachChild(std::string_view name, const std::function<void(Binder&)>& fn) {
    for (const auto& c : node_.children) {
        if (failed()) return;
        if (c->name != name) continue;
        Binder b(*c, error_);
        fn(b);
    }
}

// Repeated children decode into the same record, each after a fresh defaults(). With no such
// child, defaults() doesn't run and the field stays as it was.
void Binder::child(std::string_view name, Record& field) {
    eachChild(name, [&](Binder& b) {
        field.defaults();
        field.bind(b);
    });
}

void Binder::text(std::string_view name, std::string& field) {
    eachChild(name, [&](Binder& b) { field = b.charData(); });
}

std::string Binder::charData() const { return node_.text; }

Error Decode(std::string_view document, const std::string& sourceName, const std::string& elementName,
             Record& element) {
    TreeBuilder tree;
    constexpr size_t piece = 64 * 1024;
    // Leaves the final piece, of at most 64 KiB, for the closing call: 150000 bytes go as 65536,
    // 65536 and 18928. That call must pass true, or expat would not notice a document that ends
    // too early.
    while (document.size() > piece && tree.feed(document.substr(0, piece), false))
        document.remove_prefix(piece);
    tree.feed(document, true);
    return decodeTree(tree, sourceName, elementName, element);
}

}  // namespace vesk::xml

namespace vesk {

Error LoadXML(const std::string& xmlFile, const std::string& elementName, xml::Record& element) {
    // Without blocking, and only a regular file: a FIFO or a device in the
    // configuration's place must not hang the start.
    struct stat st {};
    auto [fd, openErr] = io::OpenRegular(xmlFile, st);
    if (openErr) return Error(fmt::sprintf("Can't open the file '%s'", xmlFile));
    xml::TreeBuilder tree;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto [n, err] = io::ReadFull(fd.get(), buffer.data(), buffer.size());
        if (err) {
            // Handled like a syntax error: wanted elements completed before the failed read still
            // count.
            tree.fail(fmt::sprintf("read error: %s", err.text()));
            break;
        }
        // A short read marks the end of the file. When the size is an exact multiple of the
        // buffer, a further read of 0 bytes makes the closing call.
        const bool last = n < buffer.size();
        if (!tree.feed(std::string_view(buffer.data(), n), last) || last) break;
    }
    return xml::decodeTree(tree, xmlFile, elementName, element);
}

}  // namespace vesk
