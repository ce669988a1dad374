/*
 * Parses Go source into a tree of nodes and into flat records of the top-level declarations.
 * ParseFile has the source scanned into tokens and comments; a Parser then reads the tokens by
 * recursive descent, looking one or two tokens ahead and going back in one place. Its methods
 * share the token position, the end of the last token read, the expression level and the first
 * error. Once an error is set, reads show the end of input, so callers unwind without checking,
 * and the result is that error and not a partial File.
 */
#include "goparse/parser.h"

#include <algorithm>

#include <utility>

#include "goparse/scanner.h"

namespace qm::goparse {

namespace {

using Nodes = std::vector<Node>;

Node N(std::string kind, Nodes children = {}, std::string text = "") {
  Node n;
  n.Kind = std::move(kind);
  n.Text = std::move(text);
  n.Children = std::move(children);
  return n;
}

// Children moved into place: a braced list would copy whole subtrees.
template <class... Ns>
Nodes K(Ns&&... kids) {
  // The arguments arrive as references. In K(std::move(x), term()) nothing is taken out of x until
  // term() has returned, so the order in which the arguments are evaluated does no harm.
  Nodes out;
  out.reserve(sizeof...(kids));
  (out.push_back(std::forward<Ns>(kids)), ...);
  return out;
}

// A higher number binds tighter. 0 means "not a binary operator" and ends the loop in binary(),
// whose lowest level is 1.
int BinaryPrecedence(std::string_view op) {
  if (op == "||") return 1;
  if (op == "&&") return 2;
  if (op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=") return 3;
  if (op == "+" || op == "-" || op == "|" || op == "^") return 4;
  if (op == "*" || op == "/" || op == "%" || op == "<<" || op == ">>" || op == "&" || op == "&^") return 5;
  return 0;
}

bool IsAssignOp(std::string_view op) {
  return op == "=" || op == ":=" || op == "+=" || op == "-=" || op == "*=" || op == "/=" || op == "%=" || op == "&=" ||
         op == "|=" || op == "^=" || op == "<<=" || op == ">>=" || op == "&^=";
}

// The first limit is for nested calls, the second for levels of the tree, which loops can add
// without calling deeper.
constexpr int kMaxDepth = 400;
constexpr int kMaxTreeDepth = 10000;

// Refers to the source, tokens and comments without owning them, so they must outlive it. An
// object serves for one Run, since the position and the error are not reset.
class Parser {
 public:
  Parser(std::string_view src, const std::vector<Token>& tokens, const std::vector<Comment>& comments)
      : src_(src), t_(tokens), comments_(comments) {}

  // Imports are read in a loop of their own, which is how a later import is recognised as
  // misplaced.
  Result<File> Run() {
    File f;
    expectKw("package");
    f.Package = ident().Text;
    expectSemi();
    while (isKw("import")) {
      Decl decl;
      Node d = genDecl(&decl);
      f.Decls.push_back(std::move(decl));
      for (const auto& spec : d.Children) {
        // A spec that failed has no children. Otherwise the path is the last child, because an
        // optional name stands before it.
        if (!spec.Children.empty()) {
          const std::string& lit = spec.Children.back().Text;
          // Takes off the quotes only: "fmt" with its quotes is five bytes and gives the three in
          // between. Escapes are not decoded.
          f.Imports.push_back(lit.size() >= 2 ? lit.substr(1, lit.size() - 2) : lit);
        }
      }
      expectSemi();
    }
    while (ok() && cur().kind != TokenKind::End) {
      if (isKw("func")) {
        Decl decl;
        f.Funcs.push_back(funcDecl(&decl));
        f.Decls.push_back(std::move(decl));
      } else if (isKw("var") || isKw("const") || isKw("type")) {
        Decl decl;
        // The returned tree is dropped here; for these declarations the File keeps only the Decl
        // record.
        genDecl(&decl);
        f.Decls.push_back(std::move(decl));
      } else if (isKw("import")) {
        error("imports must appear before other declarations");
      } else {
        // Setting the error is enough to end the loop, although no token was consumed.
        error("non-declaration statement outside function body");
      }
      // Also satisfied by the end of input, so the last declaration needs no newline.
      expectSemi();
    }
    if (!ok()) return Fail(Error::New(err_));
    return f;
  }

 private:
  // Token access. After an error every read sees the end, so loops stop.
  const Token& cur() const { return ok() ? t_[p_] : t_.back(); }
  // Beyond the last token this gives the end token, so lookahead needs no bounds check.
  const Token& peek(size_t n = 1) const { return ok() && p_ + n < t_.size() ? t_[p_ + n] : t_.back(); }
  bool ok() const { return err_.empty(); }
  void next() {
    if (ok() && t_[p_].kind != TokenKind::End) {
      // Semicolons do not move lastEnd_, whether written or inserted for a newline. A
      // declaration's End therefore stays at its last real token.
      if (t_[p_].kind != TokenKind::Semicolon) lastEnd_ = t_[p_].offset + t_[p_].text.size();
      p_++;
    }
  }

  // The doc comment of what starts at token p_: the comment group ending on
  // the line before it, unless that group begins on the previous token's line.
  std::optional<size_t> docFor() const {
    const size_t at = cur().offset;
    // The last comment before the token.
    const auto it =
        std::partition_point(comments_.begin(), comments_.end(), [at](const Comment& c) { return c.end <= at; });
    // The number of comments that end at or before the token. The binary search relies on the
    // comments being in source order.
    const size_t k = static_cast<size_t>(it - comments_.begin());
    if (k == 0) return std::nullopt;
    size_t last = k - 1;
    // The nearest comment lies before the last token read, so it belongs to earlier code.
    if (comments_[last].offset < lastEnd_) return std::nullopt;
    // One line end is the normal distance between a comment line and the code below it. A blank
    // line makes two and detaches the comment.
    if (!onlyBlankBetween(comments_[last].end, at, 1)) return std::nullopt;
    size_t first = last;
    // Walks back over comments on adjoining lines, so the result is the start of the whole group
    // and not of its last line.
    while (first > 0 && comments_[first - 1].offset >= lastEnd_ &&
           onlyBlankBetween(comments_[first - 1].end, comments_[first].offset, 1)) {
      first--;
    }
    // The walk back may have taken in a comment that trails the previous code. With "var x = 1 //
    // note" directly above "// T doc.", the group starts on the line of x, and the whole group is
    // refused as a doc.
    if (src_.substr(lastEnd_, comments_[first].offset - lastEnd_).find('\n') == std::string_view::npos) {
      return std::nullopt;  // it trails the previous token's line
    }
    return comments_[first].offset;
  }
  // Whether only blanks stand in [from, to), with at most maxNewlines line ends.
  bool onlyBlankBetween(size_t from, size_t to, int maxNewlines) const {
    int nl = 0;
    for (size_t i = from; i < to && i < src_.size(); i++) {
      const char c = src_[i];
      if (c == '\n') {
        nl++;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != ';') {
        return false;
      }
    }
    return nl <= maxNewlines;
  }
  bool isOp(std::string_view op) const { return cur().kind == TokenKind::Op && cur().text == op; }
  bool isKw(std::string_view kw) const { return cur().kind == TokenKind::Keyword && cur().text == kw; }
  bool isSemi() const { return cur().kind == TokenKind::Semicolon; }
  bool isIdent() const { return cur().kind == TokenKind::Ident; }
  // Tests and consumes in one step; when the operator is not there, the position stays as it was.
  bool got(std::string_view op) {
    if (!isOp(op)) return false;
    next();
    return true;
  }

  std::string describe(const Token& t) const {
    switch (t.kind) {
      case TokenKind::End: return "EOF";
      // A semicolon inserted at a line end has "\n" as its text, so the message says "newline" and
      // not a character the source does not show.
      case TokenKind::Semicolon: return t.text == "\n" ? "newline" : "';'";
      case TokenKind::Ident: return "name " + t.text;
      case TokenKind::Keyword: return "keyword " + t.text;
      case TokenKind::Op: return "'" + t.text + "'";
      default: return "literal " + t.text;
    }
  }

  void error(std::string_view msg) {
    // Only the first error is kept. Later ones would be consequences of it, and ok() is false as
    // soon as err_ has text.
    if (!ok()) return;
    err_ = Position(src_, t_[p_].offset) + ": " + std::string(msg);
  }
  void errorExpected(std::string_view what) {
    if (ok()) error("expected " + std::string(what) + ", found " + describe(cur()));
  }
  void expect(std::string_view op) {
    if (!got(op)) errorExpected("'" + std::string(op) + "'");
  }
  void expectKw(std::string_view kw) {
    if (isKw(kw)) {
      next();
    } else {
      errorExpected(std::string(kw));
    }
  }
  // A statement or declaration ends with a semicolon, which may be left out
  // before a closing ")" or "}".
  void expectSemi() {
    // A closing token is accepted but left in place, as the caller that opened the bracket will
    // expect it.
    if (isOp(")") || isOp("}") || cur().kind == TokenKind::End) return;
    if (isSemi()) {
      next();
    } else {
      errorExpected("';' or newline");
    }
  }

  // Bounds the recursion and the depth of the tree (whose copies and
  // comparisons recurse too). Loops that grow a tree downwards, such as long
  // operator chains, take one level per round through deeper(): generated
  // tables concatenate thousands of literals, so the tree may grow deeper
  // than the recursion.
  struct DepthGuard {
    Parser& p;
    // Tree levels charged to this guard: one for the call and one for each deeper(). The
    // destructor gives them back together.
    int taken = 1;
    explicit DepthGuard(Parser& parser) : p(parser) {
      ++p.recursion_;
      if (p.recursion_ > kMaxDepth || ++p.depth_ > kMaxTreeDepth) p.error("nesting too deep");
    }
    void deeper() {
      taken++;
      if (++p.depth_ > kMaxTreeDepth) p.error("nesting too deep");
    }
    ~DepthGuard() {
      p.depth_ -= taken;
      --p.recursion_;
    }
  };

  Node ident() {
    if (!isIdent()) {
      errorExpected("name");
      return N("Ident", K(), "_");
    }
    Node n = N("Ident", K(), cur().text);
    next();
    return n;
  }

  // ---- declarations ----

  Node genDecl(Decl* decl = nullptr) {
    const std::string kw = cur().text;
    // Only top-level declarations pass a Decl. Those inside functions need the tree alone and skip
    // the offsets and docs.
    if (decl != nullptr) {
      decl->Keyword = kw;
      decl->Start = cur().offset;
      // Must come before next(): docFor looks at the current token and at the end of the one
      // before it.
      decl->Doc = docFor();
    }
    next();
    Nodes specs;
    auto oneSpec = [&] {
      Spec sp;
      // For an entry without parentheses this runs after the keyword, so a comment above the
      // keyword goes to the declaration and not to the entry as well.
      if (decl != nullptr) sp.Doc = docFor();
      specs.push_back(spec(kw, decl != nullptr ? &sp : nullptr));
      if (decl != nullptr) decl->Specs.push_back(std::move(sp));
    };
    if (got("(")) {
      if (decl != nullptr) decl->Parenthesised = true;
      // The test for the end of input stops the loop when the closing parenthesis is missing.
      while (ok() && !isOp(")") && cur().kind != TokenKind::End) {
        oneSpec();
        expectSemi();
      }
      expect(")");
    } else {
      oneSpec();
    }
    // The end of the closing parenthesis or of the single entry; the semicolon after it has not
    // been read.
    if (decl != nullptr) decl->End = lastEnd_;
    return N("GenDecl", std::move(specs), kw);
  }

  // Reads one entry. The children keep source order: an optional name and the path for an import;
  // the name, optional type parameters and the type for a type; names, optional type and values
  // for var and const.
  Node spec(const std::string& kw, Spec* sp = nullptr) {
    auto record = [&](const Nodes& ids, size_t firstOffset) {
      if (sp == nullptr) return;
      // Names follow each other as "a, b, c"; their offsets come from the tokens read.
      size_t q = firstTok_;
      // q only moves forward. For "B, C = 2, 3" it finds B, steps past it and finds C; for "_, _"
      // the second name gets its own offset and not that of the first.
      for (const auto& id : ids) {
        while (q < p_ && !(t_[q].kind == TokenKind::Ident && t_[q].text == id.Text)) q++;
        sp->Names.push_back(DeclName{id.Text, q < p_ ? t_[q].offset : firstOffset});
        q++;
      }
    };
    firstTok_ = p_;
    if (kw == "import") {
      Nodes kids;
      if (isIdent()) {
        kids.push_back(ident());
      } else if (isOp(".")) {
        kids.push_back(N("Ident", K(), "."));
        next();
      }
      if (cur().kind != TokenKind::String) {
        errorExpected("import path");
        // Returned without children, which Run tests for before it takes the path.
        return N("ImportSpec");
      }
      kids.push_back(N("BasicLit", K(), cur().text));
      next();
      return N("ImportSpec", std::move(kids));
    }
    if (kw == "type") {
      Nodes kids;
      // Saved now because ident() moves on to the next token.
      const size_t at = cur().offset;
      kids.push_back(ident());
      if (sp != nullptr) sp->Names.push_back(DeclName{kids.back().Text, at});
      if (isOp("[") && looksLikeTypeParams()) kids.push_back(typeParams());
      // An alias, "type A = B", is read like a definition: the tree has no mark for the "=".
      got("=");
      kids.push_back(type());
      if (sp != nullptr) {
        const std::string& k = kids.back().Kind;
        sp->TypeKind = k == "StructType" ? "struct" : k == "InterfaceType" ? "interface" : "other";
        sp->End = lastEnd_;
      }
      return N("TypeSpec", std::move(kids));
    }
    const size_t at = cur().offset;
    Nodes kids = identList();
    record(kids, at);
    // The type may be missing, as in "x = 1", or everything after the names, as for later entries
    // of a constant group.
    if (!isOp("=") && !isSemi() && !isOp(")")) kids.push_back(type());
    if (got("=")) {
      for (auto& v : exprList()) kids.push_back(std::move(v));
    }
    if (sp != nullptr) sp->End = lastEnd_;
    return N("ValueSpec", std::move(kids));
  }

  // After a type name, "[" opens type parameters unless it is an array length.
  bool looksLikeTypeParams() const {
    // In "L[E any]" the name after the bracket is followed by another name, so these are type
    // parameters. In "A [N]int" it is followed by "]", so N is a length.
    const Token& a = peek(1);
    if (a.kind != TokenKind::Ident) return false;
    const Token& b = peek(2);
    if (b.kind == TokenKind::Ident || b.kind == TokenKind::Keyword) return true;
    return b.kind == TokenKind::Op &&
           (b.text == "," || b.text == "*" || b.text == "[" || b.text == "~" || b.text == "(" || b.text == "<-");
  }

  Nodes identList() {
    Nodes ids;
    ids.push_back(ident());
    while (got(",")) ids.push_back(ident());
    return ids;
  }

  FuncDecl funcDecl(Decl* decl = nullptr) {
    if (decl != nullptr) {
      decl->Keyword = "func";
      decl->Start = cur().offset;
      decl->Doc = docFor();
    }
    next();  // func
    FuncDecl fd;
    // A parenthesis directly after "func" is the receiver, because a plain function has its name
    // there.
    if (isOp("(")) {
      Node recv = params();
      fd.HasReceiver = true;
      if (decl != nullptr && !recv.Children.empty() && !recv.Children.front().Children.empty()) {
        // The first field's last child is the type; a receiver name, if present, stands before it.
        // "(f *File)" gives the node for *File.
        decl->Receiver = recv.Children.front().Children.back();
      }
    }
    if (decl != nullptr) decl->Func.Offset = cur().offset;
    fd.Name = ident().Text;
    if (decl != nullptr) decl->Func.Name = fd.Name;
    // Type parameters, parameters and results are read to check the syntax and to move on; their
    // trees are not kept in the FuncDecl.
    if (isOp("[")) typeParams();
    params();
    results();
    // The body is optional, since Go allows a function to be declared without one.
    if (isOp("{")) {
      const int lev = exprLev_;
      exprLev_ = 0;
      fd.Body = block();
      exprLev_ = lev;
    }
    if (decl != nullptr) decl->End = lastEnd_;
    return fd;
  }

  Node typeParams() {
    expect("[");
    Nodes fields;
    while (ok() && !isOp("]")) {
      Nodes kids;
      kids.push_back(ident());
      // A comma continues the names here, while a comma after a constraint starts a new field.
      // "[K, V any, E ~int]" gives two fields: K and V with any, then E with ~int.
      while (isOp(",") && peek().kind == TokenKind::Ident) {
        next();
        kids.push_back(ident());
      }
      kids.push_back(constraint());
      fields.push_back(N("Field", std::move(kids)));
      if (!got(",")) break;
    }
    expect("]");
    return N("FieldList", std::move(fields));
  }

  // A union of terms, each a type or "~" and a type.
  Node constraint() {
    auto term = [&] {
      if (isOp("~")) {
        next();
        return N("UnaryExpr", K(type()), "~");
      }
      return type();
    };
    Node x = term();
    while (isOp("|")) {
      next();
      // Builds to the left: in "A | B | C" the union of A and B becomes the first child of the
      // outer node.
      x = N("BinaryExpr", K(std::move(x), term()), "|");
    }
    return x;
  }

  // An entry without a name is either a type alone or a name whose type comes later, like "a" in
  // "a, b int". params() decides once it has read the list.
  struct Param {
    std::optional<Node> name;
    Node type;
  };

  Node paramType() {
    if (isOp("...")) {
      next();
      return N("Ellipsis", K(type()));
    }
    return type();
  }

  // A parameter or field that begins with a name: the name of an entry
  // ("x int", "x [4]int") or a type on its own ("T", "pkg.T", "List[T]").
  Param identParam() {
    Node id = ident();
    // A dot can only follow a package name here, so the entry is a type such as "pkg.T".
    if (isOp(".")) {
      next();
      Node t = typeArgsAfter(N("SelectorExpr", K(std::move(id), ident())));
      return Param{std::nullopt, std::move(t)};
    }
    if (isOp("[")) {
      // "x [4]int" and "List[T]" look alike up to the closing bracket, so the position of the "["
      // is kept for a second reading.
      const size_t at = p_;
      // Empty brackets settle it: "x []int" is a name and a slice type.
      if (peek().kind == TokenKind::Op && peek().text == "]") return Param{std::move(id), type()};
      next();
      exprLev_++;
      Nodes args;
      while (ok() && !isOp("]")) {
        if (isOp("...")) {
          next();
          args.push_back(N("Ellipsis"));
        } else {
          args.push_back(expr());
        }
        if (!got(",")) break;
      }
      exprLev_--;
      expect("]");
      // A type after "]" means that the brackets held an array length, so the parser goes back to
      // "[" and reads the array type properly. Only p_ needs restoring: exprLev_ is balanced
      // again, and lastEnd_ is set anew as the tokens are reread.
      if (startsType()) {
        p_ = at;
        return Param{std::move(id), type()};
      }
      args.insert(args.begin(), std::move(id));
      std::string kind = args.size() > 2 ? "IndexListExpr" : "IndexExpr";
      return Param{std::nullopt, N(std::move(kind), std::move(args))};
    }
    // A lone identifier is handed back as a type for now; params() turns it into a name if another
    // entry proves the list to be named.
    if (isOp(",") || isOp(")")) return Param{std::nullopt, std::move(id)};
    return Param{std::move(id), paramType()};
  }

  Node params() {
    expect("(");
    std::vector<Param> list;
    while (ok() && !isOp(")")) {
      list.push_back(isIdent() ? identParam() : Param{std::nullopt, paramType()});
      if (!got(",")) break;
    }
    expect(")");
    bool named = false;
    // One entry with a name makes the whole list a named one; otherwise each entry is a type by
    // itself.
    for (const auto& p : list) named = named || p.name.has_value();
    Nodes fields;
    if (!named) {
      for (auto& p : list) fields.push_back(N("Field", K(std::move(p.type))));
      return N("FieldList", std::move(fields));
    }
    // Names waiting for their type. For "a, b int" the first entry puts a here; the second adds b
    // and int, and the field becomes a, b, int.
    Nodes pending;
    for (auto& p : list) {
      if (p.name) {
        pending.push_back(std::move(*p.name));
        pending.push_back(std::move(p.type));
        fields.push_back(N("Field", std::move(pending)));
        pending.clear();
      } else if (p.type.Kind == "Ident") {
        pending.push_back(std::move(p.type));
      } else {
        error("mixed named and unnamed parameters");
      }
    }
    // Names left over never got a type, as in "(a int, b)".
    if (!pending.empty()) error("mixed named and unnamed parameters");
    return N("FieldList", std::move(fields));
  }

  std::optional<Node> results() {
    if (isOp("(")) return params();
    // A single result without parentheses gets the same FieldList shape as a list, so readers of
    // the tree meet one form.
    if (startsType()) return N("FieldList", K(N("Field", K(type()))));
    return std::nullopt;
  }

  bool startsType() const {
    if (isIdent()) return true;
    if (cur().kind == TokenKind::Keyword) {
      const std::string& k = cur().text;
      return k == "func" || k == "map" || k == "chan" || k == "struct" || k == "interface";
    }
    // "{" is not among these, so after a function's parameters it opens the body and is not taken
    // for a result.
    return isOp("*") || isOp("[") || isOp("(") || isOp("<-");
  }

  // ---- types ----

  Node typeArgsAfter(Node t) {
    if (!isOp("[")) return t;
    next();
    Nodes kids = K(std::move(t));
    while (ok() && !isOp("]")) {
      kids.push_back(type());
      if (!got(",")) break;
    }
    expect("]");
    std::string kind = kids.size() > 2 ? "IndexListExpr" : "IndexExpr";
    return N(std::move(kind), std::move(kids));
  }

  Node type() {
    DepthGuard guard(*this);
    if (isIdent()) {
      Node id = ident();
      if (isOp(".")) {
        next();
        id = N("SelectorExpr", K(std::move(id), ident()));
      }
      // Type arguments may follow a plain or a qualified name: "T[int]" and "pkg.T[int]" both come
      // through here.
      return typeArgsAfter(std::move(id));
    }
    if (isOp("*")) {
      next();
      return N("StarExpr", K(type()));
    }
    if (isOp("[")) return arrayType();
    if (isOp("(")) {
      next();
      Node t = type();
      expect(")");
      return N("ParenExpr", K(std::move(t)));
    }
    if (isKw("func")) {
      next();
      return funcType();
    }
    if (isKw("map")) {
      next();
      expect("[");
      Node k = type();
      expect("]");
      return N("MapType", K(std::move(k), type()));
    }
    if (isKw("chan")) {
      next();
      // The direction is kept in the node's text, since all three channel forms have the element
      // type as their only child.
      if (got("<-")) return N("ChanType", K(type()), "chan<-");
      return N("ChanType", K(type()), "chan");
    }
    if (isOp("<-")) {
      next();
      expectKw("chan");
      return N("ChanType", K(type()), "<-chan");
    }
    if (isKw("struct")) return structType();
    if (isKw("interface")) return interfaceType();
    errorExpected("type");
    return N("BadExpr");
  }

  // Expects the keyword "func" to be consumed already, which lets interface methods, written
  // without it, use the same method.
  Node funcType() {
    Nodes sig;
    sig.push_back(params());
    if (auto r = results()) sig.push_back(std::move(*r));
    return N("FuncType", std::move(sig));
  }

  Node arrayType() {
    expect("[");
    // A slice type has one child. An array type has two, the length first, with an Ellipsis node
    // for "[...]".
    if (got("]")) return N("ArrayType", K(type()));
    Node len;
    if (isOp("...")) {
      next();
      len = N("Ellipsis");
    } else {
      exprLev_++;
      len = expr();
      exprLev_--;
    }
    expect("]");
    return N("ArrayType", K(std::move(len), type()));
  }

  Node structType() {
    next();  // struct
    expect("{");
    Nodes fields;
    while (ok() && !isOp("}") && cur().kind != TokenKind::End) {
      fields.push_back(structField());
      expectSemi();
    }
    expect("}");
    return N("StructType", K(N("FieldList", std::move(fields))));
  }

  Node structField() {
    Nodes kids;
    if (isOp("*")) {
      next();
      kids.push_back(N("StarExpr", K(type())));
    } else if (isIdent()) {
      // The token after the name tells the forms apart: a comma means several names; a line end,
      // tag, "}" or "." means an embedded type; the rest, "x [4]int" or "List[T]", is left to
      // identParam.
      const Token& after = peek();
      if (after.kind == TokenKind::Op && after.text == ",") {
        kids = identList();
        kids.push_back(type());
      } else if (after.kind == TokenKind::Semicolon || after.kind == TokenKind::String ||
                 (after.kind == TokenKind::Op && (after.text == "}" || after.text == "."))) {
        kids.push_back(type());  // embedded, maybe qualified
      } else {
        Param p = identParam();
        if (p.name) kids.push_back(std::move(*p.name));
        kids.push_back(std::move(p.type));
      }
    } else {
      errorExpected("field name or embedded type");
    }
    // A tag, when there is one, becomes the last child.
    if (cur().kind == TokenKind::String) {
      kids.push_back(N("BasicLit", K(), cur().text));
      next();
    }
    return N("Field", std::move(kids));
  }

  Node interfaceType() {
    next();  // interface
    expect("{");
    Nodes elems;
    while (ok() && !isOp("}") && cur().kind != TokenKind::End) {
      // A name directly followed by "(" is a method; any other element is an embedded type or a
      // union.
      if (isIdent() && peek().kind == TokenKind::Op && peek().text == "(") {
        Node name = ident();
        elems.push_back(N("Field", K(std::move(name), funcType())));
      } else {
        elems.push_back(N("Field", K(constraint())));
      }
      expectSemi();
    }
    expect("}");
    return N("InterfaceType", K(N("FieldList", std::move(elems))));
  }

  // ---- expressions ----

  Nodes exprList() {
    Nodes xs;
    xs.push_back(expr());
    while (got(",")) xs.push_back(expr());
    return xs;
  }

  Node expr() { return binary(1); }

  // Reads operators of at least the given precedence. The right side asks for p + 1, so equal
  // operators group to the left: "a - b - c" is (a - b) - c. In "a + b * c" the plus has 4, its
  // right side is read from level 5, and "b * c" ends up below it.
  Node binary(int prec) {
    DepthGuard guard(*this);
    Node x = unary();
    while (ok() && cur().kind == TokenKind::Op) {
      const int p = BinaryPrecedence(cur().text);
      if (p == 0 || p < prec) break;
      std::string op = cur().text;
      next();
      guard.deeper();
      Node y = binary(p + 1);
      x = N("BinaryExpr", K(std::move(x), std::move(y)), std::move(op));
    }
    return x;
  }

  Node unary() {
    DepthGuard guard(*this);
    if (cur().kind == TokenKind::Op) {
      const std::string& op = cur().text;
      if (op == "+" || op == "-" || op == "!" || op == "^" || op == "&" || op == "~") {
        std::string o = op;
        next();
        return N("UnaryExpr", K(unary()), std::move(o));
      }
      if (op == "<-") {
        // "<-chan T" starts a type, not a receive. type() reads the arrow itself, so it must not
        // be consumed before this test.
        if (peek().kind == TokenKind::Keyword && peek().text == "chan") return primary(type());
        next();
        return N("UnaryExpr", K(unary()), "<-");
      }
      if (op == "*") {
        next();
        // Dereferences and pointer types share this node, as they look the same in an expression.
        return N("StarExpr", K(unary()));
      }
    }
    return primary(operand());
  }

  Node operand() {
    switch (cur().kind) {
      case TokenKind::Ident: return ident();
      case TokenKind::Int:
      case TokenKind::Float:
      case TokenKind::Imag:
      case TokenKind::Char:
      case TokenKind::String: {
        Node lit = N("BasicLit", K(), cur().text);
        next();
        return lit;
      }
      default: break;
    }
    if (isOp("(")) {
      next();
      // Inside parentheses a "{" can no longer be the block of a control header, so the level goes
      // up and "if (T{1} == x) {" is read with its literal.
      exprLev_++;
      Node x = expr();
      exprLev_--;
      expect(")");
      return N("ParenExpr", K(std::move(x)));
    }
    if (isKw("func")) {
      next();
      Node ft = funcType();
      // Without a body this was a function type used as an expression, for example in a
      // conversion.
      if (!isOp("{")) return ft;
      exprLev_++;
      Node body = block();
      exprLev_--;
      return N("FuncLit", K(std::move(ft), std::move(body)));
    }
    // A type may begin an expression, as in "[]int{1}"; the "{" after it is picked up in
    // primary().
    if (isOp("[") || isKw("map") || isKw("chan") || isKw("struct") || isKw("interface")) return type();
    errorExpected("expression");
    return N("BadExpr");
  }

  // Whether x is spelled like a name that could be a type or a value. For such an x a following
  // "{" is ambiguous in a control header.
  static bool isTypeName(const Node& x) {
    if (x.Kind == "Ident") return true;
    if (x.Kind == "SelectorExpr") return !x.Children.empty() && x.Children[0].Kind == "Ident";
    if (x.Kind == "IndexExpr" || x.Kind == "IndexListExpr") return !x.Children.empty() && isTypeName(x.Children[0]);
    return false;
  }
  static bool isLiteralType(const Node& x) {
    return isTypeName(x) || x.Kind == "ArrayType" || x.Kind == "MapType" || x.Kind == "StructType";
  }

  Node primary(Node x) {
    DepthGuard guard(*this);
    while (ok()) {
      // Each suffix wraps x in a new node, so a long chain such as "a.b().c()" deepens the tree
      // without recursion and has to be charged here.
      if (isOp(".") || isOp("[") || isOp("(") || isOp("{")) guard.deeper();
      if (isOp(".")) {
        next();
        if (isIdent()) {
          x = N("SelectorExpr", K(std::move(x), ident()));
        } else if (got("(")) {
          if (isKw("type")) {
            next();
            // "x.(type)" has one child and "x.(T)" has two; isTypeSwitchGuard relies on that
            // difference.
            x = N("TypeAssertExpr", K(std::move(x)));
          } else {
            Node t = type();
            x = N("TypeAssertExpr", K(std::move(x), std::move(t)));
          }
          expect(")");
        } else {
          errorExpected("selector or type assertion");
        }
      } else if (isOp("[")) {
        x = index(std::move(x));
      } else if (isOp("(")) {
        next();
        exprLev_++;
        Nodes kids = K(std::move(x));
        while (ok() && !isOp(")")) {
          kids.push_back(expr());
          // The "..." after a final argument is accepted but leaves no trace in the tree.
          got("...");
          if (!got(",")) break;
        }
        exprLev_--;
        expect(")");
        x = N("CallExpr", std::move(kids));
      } else if (isOp("{") && isLiteralType(x) && (exprLev_ >= 0 || !isTypeName(x))) {
        // In an if, for or switch header exprLev_ is -1, so in "if x == T {" the brace is left for
        // the block. A type that cannot be a plain name, such as "[]int", still takes its literal
        // there.
        x = literalValue(std::move(x));
      } else {
        break;
      }
    }
    return x;
  }

  Node index(Node x) {
    next();  // [
    exprLev_++;
    Nodes kids = K(std::move(x));
    bool slice = false;
    int colons = 0;
    if (!isOp(":")) kids.push_back(expr());
    while (ok() && isOp(":") && colons < 2) {
      slice = true;
      colons++;
      next();
      // Omitted bounds leave no child, so "a[:j]" and "a[i:]" both have two children. At most two
      // colons are read, as in "a[i:j:k]".
      if (!isOp(":") && !isOp("]")) kids.push_back(expr());
    }
    if (!slice) {
      while (got(",")) {
        // Allows a trailing comma before the bracket.
        if (isOp("]")) break;
        kids.push_back(expr());
      }
    }
    exprLev_--;
    expect("]");
    if (slice) return N("SliceExpr", std::move(kids));
    std::string kind = kids.size() > 2 ? "IndexListExpr" : "IndexExpr";
    return N(std::move(kind), std::move(kids));
  }

  Node element() {
    // Inside a composite literal the type of an element may be left out, as in "[][]int{{1},
    // {2}}". Keys may have this form too.
    if (isOp("{")) return literalValue(std::nullopt);
    return expr();
  }

  Node literalValue(std::optional<Node> type) {
    Nodes kids;
    if (type) kids.push_back(std::move(*type));
    expect("{");
    exprLev_++;
    while (ok() && !isOp("}")) {
      Node e = element();
      if (got(":")) e = N("KeyValueExpr", K(std::move(e), element()));
      kids.push_back(std::move(e));
      if (!got(",")) break;
    }
    exprLev_--;
    if (!isOp("}")) {
      errorExpected("',' or '}' in composite literal");
      return N("CompositeLit", std::move(kids));
    }
    next();
    return N("CompositeLit", std::move(kids));
  }

  // ---- statements ----

  Node block() {
    expect("{");
    Nodes stmts = stmtList();
    expect("}");
    return N("BlockStmt", std::move(stmts));
  }

  Nodes stmtList() {
    Nodes list;
    // Stops at "case" and "default" as well as "}", so the same loop serves blocks and clauses.
    while (ok() && !isKw("case") && !isKw("default") && !isOp("}") && cur().kind != TokenKind::End) {
      list.push_back(stmt());
    }
    return list;
  }

  // Says what simpleStmt may accept besides the usual forms. Basic leaves a ":" alone, which a
  // select clause needs for its own end.
  enum class Mode { Basic, LabelOk, RangeOk };

  Node stmt() {
    DepthGuard guard(*this);
    const Token& t = cur();
    if (t.kind == TokenKind::Keyword) {
      const std::string kw = t.text;
      if (kw == "var" || kw == "const" || kw == "type") {
        Node d = N("DeclStmt", K(genDecl()));
        expectSemi();
        return d;
      }
      if (kw == "go" || kw == "defer") {
        next();
        Node call = expr();
        if (call.Kind != "CallExpr") error("expression in " + kw + " must be function call");
        expectSemi();
        return N(kw == "go" ? "GoStmt" : "DeferStmt", {std::move(call)});
      }
      if (kw == "return") {
        next();
        Nodes results;
        if (!isSemi() && !isOp("}")) results = exprList();
        expectSemi();
        return N("ReturnStmt", std::move(results));
      }
      if (kw == "break" || kw == "continue" || kw == "goto" || kw == "fallthrough") {
        next();
        Nodes label;
        // A label must be on the same line, since a line end after "break" already gives a
        // semicolon.
        if (kw != "fallthrough" && isIdent()) label.push_back(ident());
        expectSemi();
        return N("BranchStmt", std::move(label), kw);
      }
      if (kw == "if") {
        Node s = ifStmt();
        expectSemi();
        return s;
      }
      if (kw == "switch") {
        Node s = switchStmt();
        expectSemi();
        return s;
      }
      if (kw == "select") {
        Node s = selectStmt();
        expectSemi();
        return s;
      }
      if (kw == "for") {
        Node s = forStmt();
        expectSemi();
        return s;
      }
      // These keywords can begin an expression statement, such as a call of a function literal.
      if (kw == "func" || kw == "map" || kw == "chan" || kw == "struct" || kw == "interface") {
        Node s = simpleStmt(Mode::LabelOk);
        expectSemi();
        return s;
      }
      errorExpected("statement");
      return N("BadStmt");
    }
    if (isOp("{")) {
      Node b = block();
      expectSemi();
      return b;
    }
    if (isSemi()) {
      next();
      return N("EmptyStmt");
    }
    // Reached for a label at the end of a block, "done: }", which has no statement after it. The
    // brace stays for block().
    if (isOp("}")) return N("EmptyStmt");
    Node s = simpleStmt(Mode::LabelOk);
    // The statement after a label has already consumed the semicolon.
    if (s.Kind != "LabeledStmt") expectSemi();
    return s;
  }

  // A range clause comes back as a "Range" node: the keys, then the operand.
  Node simpleStmt(Mode mode) {
    if (mode == Mode::RangeOk && isKw("range")) {
      next();
      return N("Range", K(expr()));
    }
    Nodes lhs = exprList();
    if (cur().kind == TokenKind::Op) {
      const std::string op = cur().text;
      if (IsAssignOp(op)) {
        next();
        // Only "=" and ":=" may stand before range. "k, v := range m" becomes a Range node with k,
        // v and m, and with ":=" as its text.
        if (mode == Mode::RangeOk && isKw("range") && (op == "=" || op == ":=")) {
          next();
          lhs.push_back(expr());
          return N("Range", std::move(lhs), op);
        }
        for (auto& r : exprList()) lhs.push_back(std::move(r));
        return N("AssignStmt", std::move(lhs), op);
      }
      if (op == ":" && mode == Mode::LabelOk && lhs.size() == 1 && lhs[0].Kind == "Ident") {
        next();
        Node label = std::move(lhs[0]);
        return N("LabeledStmt", K(std::move(label), stmt()));
      }
      if (op == "<-") {
        next();
        Node v = expr();
        return N("SendStmt", K(std::move(lhs[0]), std::move(v)));
      }
      if (op == "++" || op == "--") {
        next();
        return N("IncDecStmt", K(std::move(lhs[0])), op);
      }
    }
    // Several expressions without an operator after them, such as "a, b", form no statement.
    if (lhs.size() > 1) errorExpected("1 expression");
    return N("ExprStmt", K(std::move(lhs[0])));
  }

  Node condition(Node s, std::string_view what) {
    // The header was read as a statement, so a condition arrives wrapped in an ExprStmt. Something
    // like "if x = 1" arrives as an AssignStmt and is refused.
    if (s.Kind != "ExprStmt") {
      error("cannot use " + s.Kind + " as value in " + std::string(what));
      return N("BadExpr");
    }
    return std::move(s.Children[0]);
  }

  Node ifStmt() {
    // An else-if chain calls this method directly and not through stmt(), so it needs a guard of
    // its own.
    DepthGuard guard(*this);
    next();  // if
    Nodes kids;
    const int lev = exprLev_;
    // Keeps the "{" that opens the block from being read as a composite literal after a name.
    exprLev_ = -1;
    if (isOp("{")) {
      error("missing condition in if statement");
    } else {
      std::optional<Node> s;
      // This may be the condition or an init statement; a semicolon after it decides. In "if v :=
      // f(); v > 0 {" the first part is stored as it is and the second becomes the condition.
      if (!isSemi()) s = simpleStmt(Mode::Basic);
      if (isSemi()) {
        next();
        if (s) kids.push_back(std::move(*s));
        if (isOp("{")) {
          error("missing condition in if statement");
        } else {
          kids.push_back(condition(simpleStmt(Mode::Basic), "if"));
        }
      } else if (s) {
        kids.push_back(condition(std::move(*s), "if"));
      }
    }
    // Restored before the block is read, so that literals such as "T{1}" work normally inside it.
    exprLev_ = lev;
    kids.push_back(block());
    if (isKw("else")) {
      next();
      if (isKw("if")) {
        kids.push_back(ifStmt());
      } else if (isOp("{")) {
        kids.push_back(block());
      } else {
        errorExpected("if statement or block");
      }
    }
    return N("IfStmt", std::move(kids));
  }

  static bool isTypeSwitchGuard(const Node& s) {
    const Node* x = nullptr;
    if (s.Kind == "ExprStmt") {
      x = &s.Children[0];
    } else if (s.Kind == "AssignStmt" && s.Text == ":=" && s.Children.size() == 2) {
      x = &s.Children[1];
    }
    // The single child is the mark of ".(type)"; an ordinary assertion carries its type as a
    // second child.
    return x && x->Kind == "TypeAssertExpr" && x->Children.size() == 1;
  }

  Node switchStmt() {
    next();  // switch
    Nodes kids;
    const int lev = exprLev_;
    exprLev_ = -1;
    std::optional<Node> s2;
    if (!isOp("{")) {
      if (!isSemi()) s2 = simpleStmt(Mode::Basic);
      if (isSemi()) {
        next();
        if (s2) kids.push_back(std::move(*s2));
        // What was read turned out to be the init statement, so the tag starts out empty again;
        // "switch x := f(); {" has none.
        s2.reset();
        if (!isOp("{")) s2 = simpleStmt(Mode::Basic);
      }
    }
    exprLev_ = lev;
    const bool type_switch = s2 && isTypeSwitchGuard(*s2);
    // A type switch guard may be an assignment, "v := x.(type)", which condition() would refuse,
    // so it is stored whole.
    if (s2) kids.push_back(type_switch ? std::move(*s2) : condition(std::move(*s2), "switch"));
    expect("{");
    Nodes clauses;
    while (ok() && (isKw("case") || isKw("default"))) {
      Nodes c;
      if (isKw("case")) {
        next();
        // In a type switch the cases are types. exprList() reads those as well, because operand()
        // and unary() accept types.
        c = exprList();
      } else {
        next();
      }
      expect(":");
      // The expressions and the statements of a clause share one child list, with the expressions
      // first.
      for (auto& st : stmtList()) c.push_back(std::move(st));
      clauses.push_back(N("CaseClause", std::move(c)));
    }
    expect("}");
    kids.push_back(N("BlockStmt", std::move(clauses)));
    return N(type_switch ? "TypeSwitchStmt" : "SwitchStmt", std::move(kids));
  }

  Node selectStmt() {
    next();  // select
    expect("{");
    Nodes clauses;
    while (ok() && (isKw("case") || isKw("default"))) {
      Nodes c;
      const bool is_case = isKw("case");
      next();
      // A case here is a send, a receive or an assignment from a receive, all of which are simple
      // statements.
      if (is_case) c.push_back(simpleStmt(Mode::Basic));
      expect(":");
      for (auto& st : stmtList()) c.push_back(std::move(st));
      clauses.push_back(N("CommClause", std::move(c)));
    }
    expect("}");
    return N("SelectStmt", K(N("BlockStmt", std::move(clauses))));
  }

  Node forStmt() {
    next();  // for
    const int lev = exprLev_;
    exprLev_ = -1;
    std::optional<Node> init, cond, post;
    if (!isOp("{")) {
      // Read as the condition first, since "for x {" has no semicolon. If one follows, this was
      // the init statement and is moved there.
      if (!isSemi()) cond = simpleStmt(Mode::RangeOk);
      if (cond && cond->Kind == "Range") {
        // Restored before the body, as in the other headers. The Range node is then renamed and
        // gets the body as its last child.
        exprLev_ = lev;
        Node r = std::move(*cond);
        r.Kind = "RangeStmt";
        r.Children.push_back(block());
        return r;
      }
      if (isSemi()) {
        next();
        init = std::move(cond);
        cond.reset();
        if (!isSemi()) cond = simpleStmt(Mode::Basic);
        // With one semicolon the second is required: "for i := 0; i < n; i++ {" reads the
        // condition, then this semicolon, then the post statement.
        if (!isSemi()) {
          errorExpected("';'");
        } else {
          next();
        }
        if (!isOp("{")) post = simpleStmt(Mode::Basic);
      }
    }
    exprLev_ = lev;
    // Parts that are missing leave no child, so a position in this list does not tell which part
    // it is; only the body is sure to be last.
    Nodes kids;
    if (init) kids.push_back(std::move(*init));
    if (cond) kids.push_back(condition(std::move(*cond), "for loop"));
    if (post) kids.push_back(std::move(*post));
    kids.push_back(block());
    return N("ForStmt", std::move(kids));
  }

  std::string_view src_;
  // Ends with an end token, which cur() and peek() fall back on through back().
  const std::vector<Token>& t_;
  const std::vector<Comment>& comments_;
  size_t lastEnd_ = 0;   // just after the last token read
  size_t firstTok_ = 0;  // the first token of the declaration entry being read
  // Index of the current token; next() does not move it past the end token.
  size_t p_ = 0;
  // Empty as long as the parse goes well; ok() tests just this.
  std::string err_;
  // Below 0 while a control header is read outside brackets. Brackets raise it, and at 0 or more a
  // "{" after a type name opens a literal.
  int exprLev_ = 0;
  int depth_ = 0;
  int recursion_ = 0;
};

}  // namespace

Node::~Node() {
  // Deep trees go without deep recursion: children are taken apart on a list.
  if (Children.empty()) return;
  // Taking the list away leaves this node without children. Each node popped below hands its
  // children to pending before it is destroyed, so its own destructor returns at once and the call
  // depth stays small however deep the tree is.
  std::vector<Node> pending = std::move(Children);
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n.Children) pending.push_back(std::move(c));
    n.Children.clear();
  }
}

Result<File> ParseFile(std::string_view src) {
  // Comments are collected apart from the tokens, so the grammar never meets them; only docFor
  // looks them up.
  std::vector<Comment> comments;
  // A scan error is returned before any parsing. Both lists are locals here and so outlive the
  // Parser that refers to them.
  QM_ASSIGN_OR_RETURN(auto tokens, Scan(src, &comments));
  return Parser(src, tokens, comments).Run();
}

// Counts from 1 by reading the source from its start, so the cost grows with the offset. A newline
// belongs to the line it ends, and an offset beyond the source gives the last line.
int LineAt(std::string_view src, size_t offset) {
  int line = 1;
  for (size_t k = 0; k < offset && k < src.size(); k++) {
    if (src[k] == '\n') line++;
  }
  return line;
}

}  // namespace qm::goparse
