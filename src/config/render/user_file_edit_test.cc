/*
 * Pins down, byte for byte, what editUserFileText makes of a user's TOML text. Each check hands it
 * a file text and two renders written out by hand, so no Config, loader or disk takes part, and
 * the returned string is compared whole: a lost comment, a shifted blank line or a changed line
 * end fails it. One test walks a table of cases in which the two renders differ; the other covers
 * the case where the renders agree and only the list of changed keys can cause an edit. In a real
 * save, userFileText in write.cc supplies the same inputs from the loaded file and the
 * configuration being saved.
 */
#include "config/render/user_file_edit.h"

#include <gtest/gtest.h>

namespace qm::config {
namespace {

// The cases fill this struct by position, so the order of the members is part of the table:
// swapping before and after would turn every addition into a removal without a compile error.
struct editCase {
  const char* name;
  // before and after stand for the program's renders, not for the file, and may disagree with it.
  // In the inline table case the file's house = "lan" is in neither render, so want must still
  // hold it.
  std::string file, before, after, want;
};

// The changed argument is left at its empty default here, so an edit can only come from a
// difference between before and after. The last case shows this: the file says theme='dark' while
// both renders say "light", and the bytes must stay.
TEST(EditUserFileText, ChangesOnlyTheLinesOfWhatDiffers) {
  // A new top-level key has to land above the first header, because TOML would read it as part of
  // [ui] below it. Replacing a multi-line array writes the render's one-line form, so the "# one"
  // inside the models of entry b goes. In the CRLF case the renders use plain \n, yet the added
  // show_reasoning line must end in \r\n. There the byte-order mark is followed by "#"; a hex
  // digit right after \xBF would be read into the escape, so such a text needs its literal split.
  const editCase cases[] = {
      {"a changed value keeps the key as written, its spacing and its comment",
       "# mine\n[ui]\ntheme   =  'dark'   # the look\nshow_turn_usage = false\n",
       "[ui]\ntheme = \"dark\"   # render comment\nshow_turn_usage = false\n",
       "[ui]\ntheme = \"light\"   # render comment\nshow_turn_usage = false\n",
       "# mine\n[ui]\ntheme   =  \"light\"   # the look\nshow_turn_usage = false\n"},
      {"a new key ends its table, before the blank line and the next table, with the program's comment",
       "[ui]\ntheme = \"dark\"\n\n# next\n[agent]\nx = 1\n",
       "[ui]\ntheme = \"dark\"\n[agent]\n",
       "[ui]\ntheme = \"dark\"\nshow_reasoning = true   # shown\n[agent]\n",
       "[ui]\ntheme = \"dark\"\nshow_reasoning = true   # shown\n\n# next\n[agent]\nx = 1\n"},
      {"a removed key's line goes, its neighbours stay",
       "[network]\nproxy_mode = \"custom\"\nproxy_url = \"http://p:1\" # mine\nno_proxy = \"x\"\n",
       "[network]\nproxy_mode = \"custom\"\nproxy_url = \"http://p:1\"\nno_proxy = \"x\"\n",
       "[network]\nproxy_mode = \"custom\"\nno_proxy = \"x\"\n",
       "[network]\nproxy_mode = \"custom\"\nno_proxy = \"x\"\n"},
      {"a new table ends the file",
       "default_model = \"a\"\n",
       "default_model = \"a\"\n",
       "default_model = \"a\"\n\n[desktop]\nmax_panes = 3   # panes\n",
       "default_model = \"a\"\n\n[desktop]\nmax_panes = 3   # panes\n"},
      {"a new top-level key follows the file's top-level keys",
       "# head\ndefault_model = \"a\"\n\n[ui]\ntheme = \"dark\"\n",
       "default_model = \"a\"\n[ui]\ntheme = \"dark\"\n",
       "default_model = \"a\"\nlanguage = \"en\"\n[ui]\ntheme = \"dark\"\n",
       "# head\ndefault_model = \"a\"\nlanguage = \"en\"\n\n[ui]\ntheme = \"dark\"\n"},
      {"an inline table is edited item by item",
       "network = { proxy_mode = \"off\", house = \"lan\" }\n",
       "[network]\nproxy_mode = \"off\"\n",
       "[network]\nproxy_mode = \"env\"\nproxy_url = \"http://p:1\"\n",
       "network = { proxy_mode = \"env\", house = \"lan\", proxy_url = \"http://p:1\" }\n"},
      {"a table the file keeps inline gains an inline sub-table",
       "network = { proxy_mode = \"off\" }\n",
       "[network]\nproxy_mode = \"off\"\n",
       "[network]\nproxy_mode = \"off\"\n[network.proxy]\ntype = \"socks5\"\nport = 1080\n",
       "network = { proxy_mode = \"off\", proxy = { type = \"socks5\", port = 1080 } }\n"},
      {"a key inside the render's inline map changes inside the file's sub-table",
       "[[providers]]\nname = \"a\"\n[providers.prices.m]\ninput = 1\ncurrency = 'CNY' # mine\n",
       "[[providers]]\nname = \"a\"\nprices = { \"m\" = { input = 1, currency = \"CNY\" } }\n",
       "[[providers]]\nname = \"a\"\nprices = { \"m\" = { input = 2, currency = \"CNY\" } }\n",
       "[[providers]]\nname = \"a\"\n[providers.prices.m]\ninput = 2\ncurrency = 'CNY' # mine\n"},
      {"a key of the second entry changes in that entry",
       "[[providers]]\nname = \"a\"\nmodels = [\"x\"]\n\n[[providers]]\nname = 'b'\nmodels = [\n  \"y\", # one\n]\n",
       "[[providers]]\nname = \"a\"\nmodels = [\"x\"]\n[[providers]]\nname = \"b\"\nmodels = [\"y\"]\n",
       "[[providers]]\nname = \"a\"\nmodels = [\"x\"]\n[[providers]]\nname = \"b\"\nmodels = [\"y\", \"z\"]\n",
       "[[providers]]\nname = \"a\"\nmodels = [\"x\"]\n\n[[providers]]\nname = 'b'\nmodels = [\"y\", \"z\"]\n"},
      {"a new entry follows the last entry of its array",
       "[[providers]]\nname = \"a\"\n\n[ui]\ntheme = \"dark\"\n",
       "[[providers]]\nname = \"a\"\n[ui]\ntheme = \"dark\"\n",
       "[[providers]]\nname = \"a\"\n[[providers]]\nname = \"b\"\nkind = \"openai\"\n[providers.price]\ninput = 1\n\n"
       "[ui]\ntheme = \"dark\"\n",
       "[[providers]]\nname = \"a\"\n\n[[providers]]\nname = \"b\"\nkind = \"openai\"\n[providers.price]\ninput = 1\n\n"
       "[ui]\ntheme = \"dark\"\n"},
      {"a removed entry goes with its sub-tables",
       "[[providers]]\nname = \"a\"\n[providers.labels]\nx = 1\n[[providers]]\nname = \"b\"\n",
       "[[providers]]\nname = \"a\"\n[[providers]]\nname = \"b\"\n",
       "[[providers]]\nname = \"b\"\n",
       "[[providers]]\nname = \"b\"\n"},
      {"a new sub-table of an entry stays inside the entry",
       "[[providers]]\nname = \"a\"\n\n[ui]\ntheme = \"dark\"\n",
       "[[providers]]\nname = \"a\"\n[ui]\ntheme = \"dark\"\n",
       "[[providers]]\nname = \"a\"\n[providers.model_overrides.m]\nvision = true\n[ui]\ntheme = \"dark\"\n",
       "[[providers]]\nname = \"a\"\n\n[providers.model_overrides.m]\nvision = true\n\n[ui]\ntheme = \"dark\"\n"},
      {"the mark and CRLF ends stay, new lines take the file's ends",
       "\xEF\xBB\xBF# mine\r\n[ui]\r\ntheme = \"dark\" # look\r\n\r\n[agent]\r\nx = 1\r\n",
       "[ui]\ntheme = \"dark\"\n",
       "[ui]\ntheme = \"light\"\nshow_reasoning = true\n",
       "\xEF\xBB\xBF# mine\r\n[ui]\r\ntheme = \"light\" # look\r\nshow_reasoning = true\r\n\r\n[agent]\r\nx = 1\r\n"},
      {"a file without a final line break gets the new key on a line of its own",
       "[ui]\ntheme = \"dark\"",
       "[ui]\ntheme = \"dark\"\n",
       "[ui]\ntheme = \"dark\"\nshow_reasoning = true\n",
       "[ui]\ntheme = \"dark\"\nshow_reasoning = true\n"},
      {"dotted keys are found where they stand",
       "agent.temperature = 0.5\n[ui]\n",
       "[agent]\ntemperature = 0.5\n",
       "[agent]\ntemperature = 0.25\n",
       "agent.temperature = 0.25\n[ui]\n"},
      {"an inline map of a new table is written whole",
       "default_model = \"a\"\n",
       "default_model = \"a\"\n",
       "default_model = \"a\"\n[desktop]\nslots = { s0 = \"left\", s1 = \"right\" }   # where\n",
       "default_model = \"a\"\n\n[desktop]\nslots = { s0 = \"left\", s1 = \"right\" }   # where\n"},
      {"a map the file spells in dotted keys gains a dotted key",
       "[desktop]\nslots.s0 = \"left\"\n",
       "[desktop]\nslots = { s0 = \"left\" }\n",
       "[desktop]\nslots = { s0 = \"left\", s1 = \"right\" }\n",
       "[desktop]\nslots.s0 = \"left\"\nslots.s1 = \"right\"\n"},
      {"the built-in entries the file never listed go in with the new one",
       "default_model = \"a\"\n",
       "default_model = \"a\"\n[[providers]]\nname = \"builtin\"\n",
       "default_model = \"a\"\n[[providers]]\nname = \"builtin\"\n[[providers]]\nname = \"mine\"\n",
       "default_model = \"a\"\n\n[[providers]]\nname = \"builtin\"\n\n[[providers]]\nname = \"mine\"\n"},
      {"a built-in entry the file never listed changes: every entry goes in",
       "default_model = \"a\"\n",
       "default_model = \"a\"\n[[providers]]\nname = \"builtin\"\neffort = \"low\"\n[[providers]]\nname = \"two\"\n",
       "default_model = \"a\"\n[[providers]]\nname = \"builtin\"\neffort = \"max\"\n[[providers]]\nname = \"two\"\n",
       "default_model = \"a\"\n\n[[providers]]\nname = \"builtin\"\neffort = \"max\"\n\n[[providers]]\nname = \"two\"\n"},
      {"nothing differs: the bytes stay",
       "# a\n\n[ui]   # t\ntheme='dark'\n[weird]\nk = { a = 1 }\n",
       "[ui]\ntheme = \"light\"\n",
       "[ui]\ntheme = \"light\"\n",
       "# a\n\n[ui]   # t\ntheme='dark'\n[weird]\nk = { a = 1 }\n"},
  };
  for (const editCase& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the streamed
    // name tells which entry of the table failed, since all of them share this line.
    EXPECT_EQ(editUserFileText(c.file, c.before, c.after), c.want) << c.name;
  }
}

// A setting whose line renders its effective value looks the same in both
// renders; named as changed, it is written all the same.
TEST(EditUserFileText, AChangedSettingIsWrittenWhereTheRendersAgree) {
  // The file has no bash line although the render below shows one, as happens when a render prints
  // the value in effect for a setting the file never set.
  const std::string file = "[sandbox]\nnetwork = true\n";
  // One string serves as both before and after, so comparing the renders can find nothing to edit.
  const std::string render = "[sandbox]\nbash    = \"off\"\nnetwork = true\n";
  // The control for the next check: without a named key the file comes back unchanged, even though
  // the render has a bash line that the file lacks.
  EXPECT_EQ(editUserFileText(file, render, render), file);
  // The path lists the table first and the key last, the form changedKeys builds in write.cc. The
  // expected line follows network, the table's last key, although the render puts bash first, and
  // it has single spaces around the equals sign where the render pads the key.
  EXPECT_EQ(editUserFileText(file, render, render, {{"sandbox", "bash"}}),
            "[sandbox]\nnetwork = true\nbash = \"off\"\n");
}

}  // namespace
}  // namespace qm::config
