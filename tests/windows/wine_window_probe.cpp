// Run beside servo-cam.exe in the same Wine session: prints the trackbars of the top-level
// window "capture", top to bottom, one line each: the label OpenCV shows beside it, then its
// range and position ("A: 0 0 180 0"). Exits with 1 when there is no such window.
#include <windows.h>
// After windows.h, which it builds on.
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kWindowName = "capture";
constexpr int kTextLength = 256;

struct Control {
  HWND handle;
  RECT place;
  std::string className;
  std::string text;
};

std::string classOf(HWND handle) {
  char name[kTextLength] = {};
  ::GetClassNameA(handle, name, kTextLength);
  return name;
}

// WM_GETTEXT is marshalled between processes, so this reads another program's controls.
std::string textOf(HWND handle) {
  char text[kTextLength] = {};
  ::SendMessageA(handle, WM_GETTEXT, kTextLength, reinterpret_cast<LPARAM>(text));
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
    trimmed.pop_back();
  }
  return trimmed;
}

BOOL CALLBACK collect(HWND handle, LPARAM controls) {
  RECT place{};
  ::GetWindowRect(handle, &place);
  reinterpret_cast<std::vector<Control>*>(controls)->push_back(
      {handle, place, classOf(handle), textOf(handle)});
  return TRUE;
}

// The label OpenCV puts at the left of a trackbar, in the same row.
std::string labelOf(const Control& trackbar, const std::vector<Control>& controls) {
  for (const Control& control : controls) {
    if (::lstrcmpiA(control.className.c_str(), "Static") == 0 &&
        control.place.top == trackbar.place.top) {
      return control.text;
    }
  }
  return "(no label)";
}

}  // namespace

int main() {
  HWND window = ::FindWindowA(nullptr, kWindowName);
  if (window == nullptr) {
    std::printf("no window \"%s\"\n", kWindowName);
    return 1;
  }
  std::vector<Control> controls;
  ::EnumChildWindows(window, collect, reinterpret_cast<LPARAM>(&controls));
  std::vector<Control> trackbars;
  std::copy_if(controls.begin(), controls.end(), std::back_inserter(trackbars),
               [](const Control& control) { return control.className == TRACKBAR_CLASSA; });
  std::sort(trackbars.begin(), trackbars.end(),
            [](const Control& a, const Control& b) { return a.place.top < b.place.top; });
  for (const Control& trackbar : trackbars) {
    std::printf("%s %ld %ld %ld\n", labelOf(trackbar, controls).c_str(),
                static_cast<long>(::SendMessageA(trackbar.handle, TBM_GETRANGEMIN, 0, 0)),
                static_cast<long>(::SendMessageA(trackbar.handle, TBM_GETRANGEMAX, 0, 0)),
                static_cast<long>(::SendMessageA(trackbar.handle, TBM_GETPOS, 0, 0)));
  }
  return 0;
}
