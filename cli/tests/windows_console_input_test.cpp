// The console's code pages and typed input, against a real console (Wine's when run there). The
// process gets one of its own when it has none, and typing is simulated by writing key events
// into the console's input buffer.
#include <windows.h>

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "console_code_page.h"
#include "input_lines.h"

namespace talvora::cli {
namespace {

bool have_console() {
  return GetConsoleCP() != 0 || AllocConsole();
}

struct ConsoleInput {
  HANDLE handle =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE previous = GetStdHandle(STD_INPUT_HANDLE);
  ConsoleInput() {
    SetStdHandle(STD_INPUT_HANDLE, handle);
    FlushConsoleInputBuffer(handle);
  }
  ~ConsoleInput() {
    SetStdHandle(STD_INPUT_HANDLE, previous);
    CloseHandle(handle);
  }

  // Types `text` (UTF-16, so surrogate pairs come as two key events, as a keyboard sends them).
  void type(const std::wstring& text) const {
    for (wchar_t unit : text) {
      INPUT_RECORD records[2] = {};
      for (int i = 0; i < 2; ++i) {
        records[i].EventType = KEY_EVENT;
        KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        key.bKeyDown = i == 0;
        key.wRepeatCount = 1;
        key.uChar.UnicodeChar = unit;
        key.wVirtualKeyCode = unit == L'\r' ? VK_RETURN : 0;
      }
      DWORD written = 0;
      WriteConsoleInputW(handle, records, 2, &written);
    }
  }
};

TEST(ConsoleCodePage, IsUtf8WhileTheConsoleRunsAndAsBeforeAfterwards) {
  ASSERT_TRUE(have_console());
  ASSERT_TRUE(SetConsoleCP(850));
  ASSERT_TRUE(SetConsoleOutputCP(850));
  {
    ConsoleCodePage code_page;
    EXPECT_EQ(GetConsoleCP(), static_cast<UINT>(CP_UTF8));
    EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
    code_page.restore();
    EXPECT_EQ(GetConsoleCP(), 850u);
    SetConsoleCP(437);  // a second restore (the destructor's) changes nothing
  }
  EXPECT_EQ(GetConsoleCP(), 437u);
  EXPECT_EQ(GetConsoleOutputCP(), 850u);
}

TEST(InputLines, TypedTextReachesTheProgramAsUtf8) {
  ASSERT_TRUE(have_console());
  ConsoleCodePage code_page;
  ConsoleInput console;
  console.type(L"{\"device\": \"Altavoz \u00f1 \u20ac \U0001D11E\"}\r");
  console.type(L"  second line\r");
  console.type(L"\x1a\r");  // Ctrl+Z, Enter: the end
  InputLines input(std::cin);
  ASSERT_TRUE(input.from_console());
  std::string line;
  ASSERT_TRUE(input.next(line));
  EXPECT_EQ(line, "{\"device\": \"Altavoz \xC3\xB1 \xE2\x82\xAC \xF0\x9D\x84\x9E\"}");
  ASSERT_TRUE(input.next(line));
  EXPECT_EQ(line, "  second line");
  EXPECT_FALSE(input.next(line));
  EXPECT_FALSE(input.next(line));
}

}  // namespace
}  // namespace talvora::cli
