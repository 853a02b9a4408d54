/*
 * Turns XML text into a tree of owned nodes in one pass of expat. Parse hands a Builder to the
 * parser as user data; expat calls the static handlers, which forward to the Builder, and a stack
 * of open elements tells each new node its parent. A refusal does not stop the parser: it sets a
 * flag that makes later events do nothing, and Parse checks it at the end. Find and Content then
 * read the finished tree.
 */
#include "rastrel/xml_tree.h"

#include <expat.h>

#include <climits>
#include <cstring>

#include "rastrel/owned.h"

namespace scrivette::rastrel::xml {
namespace {

// Separates a namespace URI from the local name in what expat reports.
constexpr char kNamespaceSeparator = '\x01';

// With the separator, `u\x01rect` gives namespace `u` and name `rect`. XML 1.0 text cannot contain
// U+0001, so the first one found is the separator expat put in.
void SplitName(const XML_Char* qualified, std::string* ns, std::string* name) {
  const char* separator = std::strchr(qualified, kNamespaceSeparator);
  if (separator == nullptr) {
    ns->clear();
    name->assign(qualified);
    return;
  }
  ns->assign(qualified, static_cast<std::size_t>(separator - qualified));
  name->assign(separator + 1);
}

// `root_` owns the whole tree, while `open_` holds plain pointers to the elements from the root
// down to the current one. These stay valid as child lists grow, because every node has its own
// heap allocation.
class Builder {
 public:
  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  static void XMLCALL Start(void* data, const XML_Char* name, const XML_Char** attributes) {
    static_cast<Builder*>(data)->OnStart(name, attributes);
  }
  static void XMLCALL End(void* data, const XML_Char*) {
    static_cast<Builder*>(data)->OnEnd();
  }
  static void XMLCALL Characters(void* data, const XML_Char* text, int length) {
    static_cast<Builder*>(data)->OnCharacters(text, length);
  }
  static void XMLCALL Comment(void* data, const XML_Char*) {
    static_cast<Builder*>(data)->OnMarker(NodeType::kComment);
  }
  static void XMLCALL Instruction(void* data, const XML_Char*, const XML_Char*) {
    static_cast<Builder*>(data)->OnMarker(NodeType::kProcessingInstruction);
  }
  static void XMLCALL Doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                              int) {
    static_cast<Builder*>(data)->refused_ = true;
  }

  bool refused() const { return refused_; }
  std::unique_ptr<Node> TakeRoot() { return std::move(root_); }

 private:
  void OnStart(const XML_Char* name, const XML_Char** attributes) {
    if (refused_) return;
    // `open_` does not yet count the new element. With a `max_depth` of 2, the root (0 open) and
    // its child (1 open) pass, and a grandchild (2 open) is refused.
    if (static_cast<int>(open_.size()) >= max_depth_) {
      refused_ = true;
      return;
    }
    auto node = std::make_unique<Node>();
    SplitName(name, &node->ns, &node->name);
    // expat passes names and values in turn, ended by a null name, hence the step of 2.
    for (const XML_Char** at = attributes; at[0] != nullptr; at += 2) {
      xml::Attribute attribute;
      SplitName(at[0], &attribute.ns, &attribute.name);
      attribute.value = at[1];
      node->attributes.push_back(std::move(attribute));
    }
    Node* raw = node.get();
    if (open_.empty()) {
      root_ = std::move(node);
    } else {
      raw->parent = open_.back();
      open_.back()->children.push_back(std::move(node));
    }
    open_.push_back(raw);
  }

  void OnEnd() {
    // The element that caused a refusal was not pushed, so its end must not pop another one.
    if (!refused_ && !open_.empty()) open_.pop_back();
  }

  void OnCharacters(const XML_Char* text, int length) {
    if (refused_ || open_.empty()) return;
    Node* parent = open_.back();
    // Pieces of one text, and CDATA sections beside it, make one node.
    if (parent->children.empty() || parent->children.back()->type != NodeType::kText) {
      auto node = std::make_unique<Node>();
      node->type = NodeType::kText;
      node->parent = parent;
      parent->children.push_back(std::move(node));
    }
    // expat's text is not NUL-terminated; only `length` bounds it.
    parent->children.back()->text.append(text, static_cast<std::size_t>(length));
  }

  void OnMarker(NodeType type) {
    // Comments and instructions before or after the root element have no open parent and are
    // dropped.
    if (refused_ || open_.empty()) return;
    auto node = std::make_unique<Node>();
    node->type = type;
    node->parent = open_.back();
    open_.back()->children.push_back(std::move(node));
  }

  int max_depth_;
  bool refused_ = false;
  std::unique_ptr<Node> root_;
  std::vector<Node*> open_;
};

// Goes down into elements but skips markers: `a<b>c</b>d` yields `acd`. The depth limit of Parse
// also bounds this recursion.
void AppendContent(const Node& node, std::string* out) {
  for (const auto& child : node.children) {
    if (child->type == NodeType::kText) {
      out->append(child->text);
    } else if (child->IsElement()) {
      AppendContent(*child, out);
    }
  }
}

}  // namespace

// The returned view points into the node's own string, so it must not outlive the node or a change
// to that attribute.
std::optional<std::string_view> Node::Find(std::string_view local_name) const {
  for (const xml::Attribute& attribute : attributes) {
    if (attribute.ns.empty() && attribute.name == local_name) return attribute.value;
  }
  return std::nullopt;
}

std::string Node::Content() const {
  std::string out;
  AppendContent(*this, &out);
  return out;
}

std::unique_ptr<Node> Parse(std::string_view text, int max_depth) {
  // XML_Parse takes its length as an int, so a larger size would not survive the cast below.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  Owned<XML_ParserStruct, XML_ParserFree> parser(
      XML_ParserCreateNS(nullptr, kNamespaceSeparator));
  if (parser == nullptr) return nullptr;
  Builder builder(max_depth);
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), &Builder::Start, &Builder::End);
  XML_SetCharacterDataHandler(parser.get(), &Builder::Characters);
  XML_SetCommentHandler(parser.get(), &Builder::Comment);
  XML_SetProcessingInstructionHandler(parser.get(), &Builder::Instruction);
  XML_SetStartDoctypeDeclHandler(parser.get(), &Builder::Doctype);
  // No external entities or DTDs are read: nothing outside the text counts.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks this as the last piece, so text that ends inside an element is an error rather
  // than a wait for more.
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) !=
          XML_STATUS_OK ||
      builder.refused()) {
    return nullptr;
  }
  return builder.TakeRoot();
}

}  // namespace scrivette::rastrel::xml
