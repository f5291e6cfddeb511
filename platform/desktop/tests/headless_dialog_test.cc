// The dialog plugin through the headless backend's dispatch: each command's arguments read into
// the dialog raised, answered by the responder (chosen, cancelled, closed), argument errors, and
// no dialog commands without the plugin.
#include <gtest/gtest.h>

#include <mutex>

#include "json/parse.h"
#include "platform/desktop/headless_desktop_app.h"

namespace platform {
namespace {

// Records each call's answer under its id, JSON answers as their text and errors as "error " plus
// the message, so a test compares one string either way; mu guards by_id, and call takes it too
// before reading.
struct Answers : HeadlessObserver {
  std::mutex mu;
  std::map<std::string, std::string> by_id;
  void answered(std::string_view id, const CommandAnswer& answer) override {
    std::lock_guard lock(mu);
    if (auto* j = std::get_if<CommandAnswer::Json>(&answer.value)) by_id[std::string(id)] = j->text;
    if (auto* e = std::get_if<CommandAnswer::Error>(&answer.value)) {
      by_id[std::string(id)] = "error " + e->text;
    }
  }
  // Channel messages play no part in these tests and are dropped.
  void channel_message(std::string_view, std::uint64_t, std::string_view) override {}
};

struct DialogHarness {
  // Builds the app with a single window, with or without the dialog plugin; without it the dialog
  // commands are not found, as the last test checks.
  explicit DialogHarness(bool with_plugin = true) {
    if (with_plugin) (void)app.add_plugin({PluginKind::Dialog, {}});
    DesktopConfig c;
    c.windows = {{"main", "Zavik", "index.html", 800, 600, true, true}};
    (void)app.build(std::move(c));
  }
  std::string call(const std::string& command, std::string_view args_json) {
    // Ids count up from 1 for each harness, so each call's answer is looked up under its own key;
    // "no answer" marks a call that dispatch left unanswered.
    const std::string id = std::to_string(++n);
    (void)app.inject_call(id, {command, *json::parse(args_json), "main", "main", "vessa://localhost"});
    // Runs the queued work so the observer holds the answer before it is read.
    app.run_pending();
    std::lock_guard lock(out.mu);
    return out.by_id.count(id) ? out.by_id[id] : "no answer";
  }
  MapEnvironment env;
  FakePathService paths;
  Answers out;
  // Members are built in declaration order, so env, paths and out are already constructed when
  // app's initializer uses them.
  HeadlessDesktopApp app{env, paths, &out, [](int) {}};
  int n = 0;
};

TEST(HeadlessDialogs, MessageDialogsAnswerTheChosenButton) {
  DialogHarness h;
  std::vector<std::string> next;  // what the user picks; empty: closes the dialog
  // The responder hands back whatever next holds when the dialog is raised, so each case sets its
  // pick before calling.
  h.app.answer_dialogs_with([&](const DialogRequest&) { return next; });
  struct Case {
    const char* args;
    std::vector<std::string> pick;
    std::string answer;
    std::vector<std::string> labels;
  };
  // A closed dialog answers its set's fallback: one OK button gives "Ok", "OkCancel" gives
  // "Cancel", "YesNo" gives "No", the single-button "OkCustom" set gives its own label "Fine", and
  // custom OK and Cancel labels still answer "Cancel".
  const std::vector<Case> cases = {
      {R"({"message":"Saved"})", {}, "\"Ok\"", {"OK"}},
      {R"({"message":"Delete?","buttons":"OkCancel"})", {"Ok"}, "\"Ok\"", {"OK", "Cancel"}},
      {R"({"message":"Delete?","buttons":"OkCancel"})", {}, "\"Cancel\"", {"OK", "Cancel"}},
      {R"({"message":"Go?","buttons":"YesNo"})", {}, "\"No\"", {"Yes", "No"}},
      {R"({"message":"Save?","buttons":"YesNoCancel"})", {"No"}, "\"No\"", {"Yes", "No", "Cancel"}},
      {R"({"message":"m","buttons":{"OkCancelCustom":["Keep","Drop"]}})", {"Drop"}, "\"Drop\"",
       {"Keep", "Drop"}},
      {R"({"message":"m","buttons":{"OkCustom":"Fine"}})", {}, "\"Fine\"", {"Fine"}},
      {R"({"message":"m","okButtonLabel":"Sure","cancelButtonLabel":"Nope"})", {}, "\"Cancel\"",
       {"Sure", "Nope"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    next = c.pick;
    EXPECT_EQ(h.call("plugin:dialog|message", c.args), c.answer);
    // The dialog just raised is the last one in the app's state; std::get throws if it is not a
    // message dialog.
    const auto raised = std::get<MessageDialogRequest>(h.app.state().dialogs.back());
    std::vector<std::string> labels;
    for (const auto& b : raised.buttons) labels.push_back(b.label);
    EXPECT_EQ(labels, c.labels);
  }
  EXPECT_EQ(h.call("plugin:dialog|message", R"({"message":"Disk full","title":"Zavik","kind":"error"})"),
            "\"Ok\"");
  const auto last = std::get<MessageDialogRequest>(h.app.state().dialogs.back());
  EXPECT_EQ(last.title, "Zavik");
  EXPECT_EQ(last.message, "Disk full");
  EXPECT_EQ(last.kind, MessageKind::Error);
}

TEST(HeadlessDialogs, FileDialogsAnswerPathsOrNull) {
  DialogHarness h;
  std::vector<std::string> chosen;
  h.app.answer_dialogs_with([&](const DialogRequest&) { return chosen; });

  chosen = {"/home/u/report.pdf"};
  EXPECT_EQ(h.call("plugin:dialog|open",
                   R"({"options":{"title":"Pick","defaultPath":"/home/u","filters":[{"name":"PDF","extensions":["pdf"]}]}})"),
            "\"/home/u/report.pdf\"");
  auto open = std::get<FileDialogRequest>(h.app.state().dialogs.back());
  EXPECT_FALSE(open.save);
  EXPECT_EQ(open.title, "Pick");
  EXPECT_EQ(open.default_path, "/home/u");
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].name, "PDF");
  EXPECT_EQ(open.filters[0].extensions, std::vector<std::string>{"pdf"});

  chosen = {"/a", "/b \"quoted\""};
  // With multiple set the answer is a JSON array even for one path, and quotes inside a path come
  // back escaped.
  EXPECT_EQ(h.call("plugin:dialog|open", R"({"options":{"multiple":true}})"),
            R"(["/a","/b \"quoted\""])");
  chosen = {"/only"};
  EXPECT_EQ(h.call("plugin:dialog|open", R"({"options":{"multiple":true,"directory":true}})"),
            R"(["/only"])");
  EXPECT_TRUE(std::get<FileDialogRequest>(h.app.state().dialogs.back()).directory);

  chosen = {"/home/u/out.txt"};
  EXPECT_EQ(h.call("plugin:dialog|save", R"({"options":{"defaultPath":"/home/u/out.txt"}})"),
            "\"/home/u/out.txt\"");
  EXPECT_TRUE(std::get<FileDialogRequest>(h.app.state().dialogs.back()).save);

  chosen = {};  // cancelled
  // Cancelling, an empty pick, answers null for open, multiple open and save alike.
  EXPECT_EQ(h.call("plugin:dialog|open", "{}"), "null");
  EXPECT_EQ(h.call("plugin:dialog|open", R"({"options":{"multiple":true}})"), "null");
  EXPECT_EQ(h.call("plugin:dialog|save", "{}"), "null");
}

TEST(HeadlessDialogs, BadArgumentsUnknownCommandsAndNoPlugin) {
  DialogHarness h;
  // Counting dialogs before and after shows that an argument error or an unknown command answers
  // without raising any dialog.
  const size_t before = h.app.state().dialogs.size();
  EXPECT_EQ(h.call("plugin:dialog|message", "{}"),
            "error invalid args `message` for command `plugin:dialog|message`: missing required "
            "key `message`");
  EXPECT_EQ(h.call("plugin:dialog|message", R"({"message":"m","kind":"fatal"})"),
            "error invalid args `kind` for command `plugin:dialog|message`: unknown variant "
            "`fatal`, expected one of `info`, `warning`, `error`");
  EXPECT_EQ(h.call("plugin:dialog|message", R"({"message":"m","buttons":"Maybe"})"),
            "error invalid args `buttons` for command `plugin:dialog|message`: unknown button set");
  EXPECT_EQ(h.call("plugin:dialog|open", R"({"options":{"multiple":"yes"}})"),
            "error invalid args `multiple` for command `plugin:dialog|open`: expected a boolean");
  // ask is not among the plugin's commands, so dispatch reports it as not found rather than as an
  // argument error.
  EXPECT_EQ(h.call("plugin:dialog|ask", R"({"message":"m"})"),
            "error Command plugin:dialog|ask not found");
  EXPECT_EQ(h.app.state().dialogs.size(), before);  // nothing was raised

  DialogHarness without(false);
  EXPECT_EQ(without.call("plugin:dialog|message", R"({"message":"m"})"),
            "error Command plugin:dialog|message not found");
}

}  // namespace
}  // namespace platform
