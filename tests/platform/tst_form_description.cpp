// The window description's parser: the program's own description (resources/unit1.dfm) read
// whole, each kind of value as written, and malformed text refused with its line named.

#include "platform/toolkit/form_description.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using toolkit::ObjectDescription;
using toolkit::ParseFormDescription;

namespace {

// Binary mode keeps the line ends as they are in the file. If the file cannot be opened the result
// is an empty string, which the caller has to check.
std::string ReadProgramDescription() {
    std::ifstream file(PROJECT1_SOURCE_DIR "/resources/unit1.dfm", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// One property of a one-object description.
std::string ValueOf(const std::string& written) {
    const ObjectDescription form =
        ParseFormDescription("object Form1: TForm1\n  P = " + written + "\nend\n");
    return form.properties.at("P");
}

// The expected texts in this file are UTF-8 literals, so decoded text is brought to the same form
// before comparing.
std::string Utf8(const core::String& text) {
    return text.toStdString();
}

} // namespace

TEST(FormDescription, TheProgramsDescriptionHoldsTheWindowAndItsControlsInTabOrder) {
    const std::string text = ReadProgramDescription();
    ASSERT_FALSE(text.empty());
    // Written with Windows' line ends it reads the same.
    std::string crlf;
    // Each "\n" becomes "\r\n" and other characters are copied. This counts on the description
    // being kept with bare "\n"; a "\r\n" already in it would turn into "\r\r\n".
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& written : {text, crlf}) {
        const ObjectDescription form = ParseFormDescription(written);
        EXPECT_EQ(form.name, "Form1");
        EXPECT_EQ(form.className, "TForm1");
        EXPECT_EQ(Utf8(form.Text("Caption")), "Form1");
        EXPECT_EQ(form.Integer("ClientWidth", 0), 334);
        EXPECT_EQ(form.Integer("ClientHeight", 0), 132);
        EXPECT_EQ(form.Integer("Left", 0), 383);
        EXPECT_EQ(form.Integer("Top", 0), 183);
        // The map holds names, sets and numbers as text, so these are compared as strings; Integer
        // and Text do the converting for the other checks.
        EXPECT_EQ(form.properties.at("BorderIcons"), "[biSystemMenu]");
        // Looked up with count because at() would throw for a property that is not there.
        EXPECT_EQ(form.properties.count("BorderStyle"), 0u); // the default: sizeable
        EXPECT_EQ(form.properties.at("Color"), "clBtnFace");
        // A dotted name is one flat key of the form, not a nested object called Font.
        EXPECT_EQ(form.properties.at("Font.Charset"), "DEFAULT_CHARSET");
        EXPECT_EQ(form.properties.at("Font.Color"), "clWindowText");
        EXPECT_EQ(form.Integer("Font.Height", 0), -11);
        EXPECT_EQ(Utf8(form.Text("Font.Name")), "Tahoma");
        EXPECT_EQ(form.properties.at("Font.Style"), "[]");
        EXPECT_EQ(form.properties.at("Position"), "poMainFormCenter");
        EXPECT_EQ(form.properties.at("Scaled"), "False");
        EXPECT_EQ(form.properties.at("OldCreateOrder"), "False");
        EXPECT_EQ(form.Integer("PixelsPerInch", 0), 96);
        EXPECT_EQ(form.Integer("TextHeight", 0), 13);

        // Stops the test here on a wrong count, since the lines below index children 0 to 3.
        ASSERT_EQ(form.children.size(), 4u);
        const struct {
            const char* name;
            int top;
            const char* caption;
        } buttons[] = {
            {"Button1", 28, "選択ファイルZIP圧縮"},
            {"Button2", 54, "フォルダZIP圧縮"},
            {"Button3", 80, "ZIP解凍"},
        };
        // The index serves three ways: as the row of the table, the place among the children and
        // the expected TabOrder. The buttons therefore have to be written in tab order.
        for (int i = 0; i < 3; ++i) {
            const ObjectDescription& button = form.children[static_cast<std::size_t>(i)];
            SCOPED_TRACE(buttons[i].name);
            EXPECT_EQ(button.name, buttons[i].name);
            EXPECT_EQ(button.className, "TButton");
            // Compares addresses: Child must return the very element in children, not a copy of
            // it.
            EXPECT_EQ(form.Child(buttons[i].name), &button);
            EXPECT_EQ(button.Integer("Left", 0), 101);
            EXPECT_EQ(button.Integer("Top", 0), buttons[i].top);
            EXPECT_EQ(button.Integer("Width", 0), 120);
            EXPECT_EQ(button.Integer("Height", 0), 25);
            EXPECT_EQ(Utf8(button.Text("Caption")), buttons[i].caption);
            // The fallback is -1 because 0 is a real value here: with 0, a first button lacking
            // its TabOrder would pass.
            EXPECT_EQ(button.Integer("TabOrder", -1), i);
            EXPECT_EQ(button.properties.at("OnClick"), std::string(buttons[i].name) + "Click");
            EXPECT_TRUE(button.children.empty());
        }
        const ObjectDescription& dialog = form.children[3];
        EXPECT_EQ(dialog.name, "OpenDialog1");
        EXPECT_EQ(dialog.className, "TOpenDialog");
        EXPECT_EQ(dialog.Integer("Left", 0), 258);
        EXPECT_EQ(dialog.Integer("Top", 0), 48);
        // Left and Top and nothing else, so a property added to the dialog in the description has
        // to be reflected here.
        EXPECT_EQ(dialog.properties.size(), 2u);
    }
}

// Each kind of value as written, and what the parser keeps of it.
TEST(FormDescription, ValuesAsWritten) {
    // Text loses its quotes and has its codes resolved as UTF-16 units: #36984 is 0x9078, which is
    // 選. The pair 55357, 56832 is 0xD83D, 0xDE00, giving 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
    // Numbers and names stay as written, even the sign of +5, while a set loses its inner spaces.
    const struct {
        const char* written;
        const char* kept;
    } cases[] = {
        {"'plain'", "plain"},
        {"''", ""},
        {"'it''s'", "it's"},
        {"''''", "'"},
        {"'日本語'", "日本語"},               // UTF-8 in quotes
        {"#36984#25246", "選択"},             // codes alone
        {"'ZIP'#35299#20941", "ZIP解凍"},     // quoted text, then codes
        {"#12501'ZIP'#22311", "フZIP圧"},     // codes either side of quoted text
        {"'a'#39'b'", "a'b"},                 // a quote as a code
        {"#55357#56832", "\xF0\x9F\x98\x80"}, // a surrogate pair: U+1F600
        {"#65", "A"},
        {"334", "334"},
        {"-11", "-11"},
        {"+5", "+5"},
        {"clBtnFace", "clBtnFace"},
        {"True", "True"},
        {"Unit.Name", "Unit.Name"},
        {"[]", "[]"},
        {"[biSystemMenu]", "[biSystemMenu]"},
        {"[ biSystemMenu , biMinimize,biMaximize ]", "[biSystemMenu,biMinimize,biMaximize]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValueOf(c.written), c.kept) << c.written;
}

TEST(FormDescription, AccessorsGiveTheFallbackForWhatIsNotWritten) {
    const ObjectDescription form = ParseFormDescription(
        "object Form1: TForm1\n  Left = 12\n  Caption = 'x'\n  Color = clBtnFace\nend\n");
    EXPECT_EQ(form.Integer("Left", 0), 12);
    // A fallback of 7 rather than 0 shows that the caller's value comes back and not a fixed zero.
    EXPECT_EQ(form.Integer("Top", 7), 7);
    EXPECT_EQ(Utf8(form.Text("Hint", core::String("none"))), "none");
    // With no fallback given, a missing text is empty rather than an error.
    EXPECT_TRUE(form.Text("Hint").isEmpty());
    EXPECT_EQ(form.Child("Button1"), nullptr);
    // A value that is there but no integer is an error, not the fallback.
    EXPECT_THROW(form.Integer("Color", 0), std::invalid_argument);
    // Quoted text is no integer either, so it throws like the name above.
    EXPECT_THROW(form.Integer("Caption", 0), std::invalid_argument);
}

// Malformed text: refused, and the error names the line (counting from 1) that is wrong.
TEST(FormDescription, MalformedTextIsRefusedWithItsLine) {
    const struct {
        const char* what;
        std::string text;
        int line;
    } cases[] = {
        {"empty", "", 1},
        {"blank lines only", "\n  \n", 3},
        {"text without its closing quote", "object F: TForm\n  Caption = 'open\nend\n", 2},
        {"pieces of text apart", "object F: TForm\n  Caption = 'a' 'b'\nend\n", 2},
        {"text joined to a name", "object F: TForm\n  Caption = 'a'b\nend\n", 2},
        {"a code out of range", "object F: TForm\n  Caption = #65536\nend\n", 2},
        {"a code without digits", "object F: TForm\n  Caption = #'a'\nend\n", 2},
        {"a high surrogate alone", "object F: TForm\n  Caption = #55357\nend\n", 2},
        {"a high surrogate before text", "object F: TForm\n  Caption = #55357'a'\nend\n", 2},
        {"a low surrogate alone", "object F: TForm\n  Caption = #56832\nend\n", 2},
        {"a set without its bracket", "object F: TForm\n  BorderIcons = [biSystemMenu\nend\n", 2},
        {"a number in a set", "object F: TForm\n  BorderIcons = [1]\nend\n", 2},
        {"a set ending in a comma", "object F: TForm\n  BorderIcons = [a,]\nend\n", 2},
        {"a set without commas", "object F: TForm\n  BorderIcons = [a b]\nend\n", 2},
        {"no value", "object F: TForm\n  Left =\nend\n", 2},
        {"a number with a unit", "object F: TForm\n  Left = 12px\nend\n", 2},
        {"a number too big", "object F: TForm\n  Left = 99999999999\nend\n", 2},
        {"binary data", "object F: TForm\n  Picture.Data = {0A0B}\nend\n", 2},
        {"a list", "object F: TForm\n  Items.Strings = (\n    'a')\nend\n", 2},
        {"a property outside every object", "Left = 1\nobject F: TForm\nend\n", 1},
        {"an end without its object", "object F: TForm\nend\nend\n", 3},
        {"an object without its end", "object F: TForm\n  object B: TButton\n    Left = 1\n  end\n",
         5},
        {"the same property twice", "object F: TForm\n  Left = 1\n  Left = 2\nend\n", 3},
        {"two controls of one name",
         "object F: TForm\n  object B: TButton\n  end\n  object B: TButton\n  end\nend\n", 4},
        {"text after the last end", "object F: TForm\nend\nobject G: TForm\nend\n", 3},
        {"an object without its colon", "object F TForm\nend\n", 1},
        {"an object without its class", "object F:\nend\n", 1},
        {"an inherited form", "inherited F: TForm\nend\n", 1},
        {"neither property nor object", "object F: TForm\n  Left 1\nend\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            ParseFormDescription(c.text);
            // Reached only if the parser returned, which is the failure this test looks for.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << message;
        }
    }
}
