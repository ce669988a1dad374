# The source rules' own test: a clean tree passes; a detached thread (also
# through a pointer) and a
# record written and read key by key (through a writer, a tree's members or
# its key and value pairs; read through a record, a pointer to one, a tree's
# lookups or helpers given the tree and the key) each fail naming the file; a field list beside a
# hand-written tree of other keys passes; a file on the list of records still
# listed twice fails once it has its field list.
function(check_case name expect_ok expect_text)
  set(root ${BINARY}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${SCRIPT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: a clean tree failed:\n${err}")
  endif()
  if(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: passed although it breaks a rule")
  endif()
  if(expect_text AND NOT err MATCHES "${expect_text}")
    message(FATAL_ERROR "${name}: the failure does not say \"${expect_text}\":\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${BINARY})
set(fields [=[
struct itemFields {
  template <class V, class M>
  void operator()(V& v, M& i) const {
    v.String("id", i.ID);
    v.String("name", i.Name, json::kOmitEmpty);
    v.Int("size", i.Size);
  }
};
void Write(json::Writer& w, const Item& i) { json::FieldWriter(w).Record(i, itemFields{}); }
Result<Item> Read(const json::Record& r) { Item i; QM_TRY(json::FieldReader(r).Fill(i, itemFields{})); return i; }
nlohmann::json Summary() { nlohmann::json j; j["total"] = 1; j["pages"] = 2; return j; }
std::jthread worker([] {});
]=])
file(WRITE ${BINARY}/clean/pkg/item.cc "${fields}")

file(WRITE ${BINARY}/detached/pkg/item.cc "${fields}")
file(WRITE ${BINARY}/detached/pkg/probe.cc "void start() {\n  std::thread([] { work(); }).detach();\n}\n")
check_case(clean TRUE "")
check_case(detached FALSE "pkg/probe.cc detaches a thread")
# Through a pointer to the thread.
file(WRITE ${BINARY}/detached_pointer/pkg/item.cc "${fields}")
file(WRITE ${BINARY}/detached_pointer/pkg/probe.cc
     "void start() {\n  auto t = std::make_unique<std::thread>([] { work(); });\n  t->detach();\n}\n")
check_case(detached_pointer FALSE "pkg/probe.cc detaches a thread")

file(WRITE ${BINARY}/twice/pkg/item.cc [=[
void Write(json::Writer& w, const Item& i) {
  w.BeginObject().KeyString("id", i.ID).KeyStringOmitEmpty("name", i.Name).KeyInt("size", i.Size).EndObject();
}
Result<Item> Read(const json::Record& r) {
  Item i;
  QM_TRY(r.String("id", i.ID));
  QM_TRY(r.String("name", i.Name));
  QM_TRY(r.Int("size", i.Size));
  return i;
}
]=])
check_case(twice FALSE "pkg/item.cc writes and reads a record key by key \\(id, name, size\\)")

file(WRITE ${BINARY}/tree/pkg/item.cc [=[
nlohmann::json ToTree(const Item& i) { nlohmann::json j; j["id"] = i.ID; j["name"] = i.Name; j["size"] = i.Size; return j; }
Item FromTree(const nlohmann::json& j) { return {j.value("id", ""), j.value("name", ""), j.value("size", 0)}; }
]=])
check_case(tree FALSE "pkg/item.cc writes and reads a record key by key")

file(WRITE ${BINARY}/pairs/pkg/item.cc [=[
nlohmann::json ToTree(const Item& i) { return {{"id", i.ID}, {"name", i.Name}, {"size", i.Size}}; }
Item FromTree(const nlohmann::json& j) {
  Item i;
  if (auto it = j.find("id"); it != j.end()) i.ID = *it;
  if (auto it = j.find("name"); it != j.end()) i.Name = *it;
  if (auto it = j.find("size"); it != j.end()) i.Size = *it;
  return i;
}
]=])
check_case(pairs FALSE "pkg/item.cc writes and reads a record key by key \\(id, name, size\\)")

file(WRITE ${BINARY}/listed/checkpoint/record.cc "${fields}")
check_case(listed FALSE "checkpoint/record.cc no longer lists a record twice")

# The reader shapes beside the writer: the record reader through a pointer,
# a tree that happens to be named v (not a field list's visitor), and helpers
# that take the tree and the key.
file(WRITE ${BINARY}/arrow/pkg/item.cc [=[
void Write(json::Writer& w, const Item& i) { w.KeyString("id", i.ID).KeyString("name", i.Name).KeyInt("size", i.Size); }
Result<Item> Read(const json::Record* rec) {
  Item i;
  for (auto res : {rec->String("id", i.ID), rec->String("name", i.Name), rec->Int("size", i.Size)}) QM_TRY(res);
  return i;
}
]=])
check_case(arrow FALSE "pkg/item.cc writes and reads a record key by key \\(id, name, size\\)")

file(WRITE ${BINARY}/tree_v/pkg/item.cc [=[
nlohmann::json ToTree(const Item& e) { nlohmann::json v; v["id"] = e.ID; v["name"] = e.Name; v["size"] = e.Size; return v; }
Item FromTree(const nlohmann::json& v) {
  Item e;
  if (auto it = v.find("id"); it != v.end()) e.ID = *it;
  if (auto it = v.find("name"); it != v.end()) e.Name = *it;
  if (auto it = v.find("size"); it != v.end()) e.Size = *it;
  return e;
}
]=])
check_case(tree_v FALSE "pkg/item.cc writes and reads a record key by key \\(id, name, size\\)")

file(WRITE ${BINARY}/helpers/pkg/item.cc [=[
void Write(json::Writer& w, const Item& i) { w.KeyString("id", i.ID).KeyString("name", i.Name).KeyInt("size", i.Size); }
bool Read(const nlohmann::json& obj, Item& i) {
  return StringMember(obj, "id", i.ID) && StringMember(obj, "name", i.Name) && json::FindKeyFold(obj, "size");
}
]=])
check_case(helpers FALSE "pkg/item.cc writes and reads a record key by key \\(id, name, size\\)")
