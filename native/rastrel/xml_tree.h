// A small element tree of an XML text, read with expat, for the subset
// reader. expat is already loaded with fontconfig; a full XML library would
// cost more to load than a whole still costs to draw.
//
// What it keeps: elements with their namespace, local name and attributes
// (namespace, local name, value), text (character data and CDATA
// sections merged), comments and processing instructions as markers, and
// the parent of each node. A document with a document type declaration is
// refused: the documents the subset draws never have one, and it is where
// entities would come from.
#ifndef SCRIVETTE_NATIVE_RASTREL_XML_TREE_H_
#define SCRIVETTE_NATIVE_RASTREL_XML_TREE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette::rastrel::xml {

enum class NodeType { kElement, kText, kComment, kProcessingInstruction };

struct Attribute {
  std::string ns;  // empty without a prefix
  std::string name;
  std::string value;
};

struct Node {
  NodeType type = NodeType::kElement;
  std::string ns;    // elements: the namespace URI, empty for none
  std::string name;  // elements: the local name
  std::vector<xml::Attribute> attributes;
  std::string text;  // text nodes
  const Node* parent = nullptr;
  std::vector<std::unique_ptr<Node>> children;

  bool IsElement() const { return type == NodeType::kElement; }
  // The value of an attribute without a namespace, if present.
  std::optional<std::string_view> Find(std::string_view local_name) const;
  // The text of every text node below, in document order.
  std::string Content() const;
};

// The root element of a well-formed document in one of the encodings expat
// knows (UTF-8, UTF-16, ISO-8859-1, US-ASCII), honouring its declaration;
// nullopt for anything else, for a document type declaration, or for an
// element nesting deeper than `max_depth`.
std::unique_ptr<Node> Parse(std::string_view text, int max_depth);

}  // namespace scrivette::rastrel::xml

#endif  // SCRIVETTE_NATIVE_RASTREL_XML_TREE_H_
