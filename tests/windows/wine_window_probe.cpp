// Run beside servo-cam.exe in the same Wine session: reports the top-level window "capture" as
// its controls know it, through Win32 messages, one line per piece, every rectangle in screen
// coordinates as "left top right bottom":
//   window <rect>                      the whole window
//   client <rect>                      its client area (what Wine's X window covers)
//   picture <rect>                     the client area of the picture
//   toolbar <rect>                     the client area of the sliders' toolbar
//   button <index> <rect>              each toolbar button that is not a separator
//   trackbar <min> <max> <position> <button index> <rect> <channel rect> <thumb rect> <label>
//                                      each trackbar, top to bottom, with the label OpenCV shows
//                                      beside it ("A: 0")
// Exits with 1 when there is no such window, 2 when the window's process cannot be read.
#include <windows.h>
// After windows.h, which it builds on.
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kWindowName = "capture";
constexpr const char* kPictureClass = "HighGUI class";
constexpr int kTextLength = 256;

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

RECT windowRect(HWND handle) {
  RECT place{};
  ::GetWindowRect(handle, &place);
  return place;
}

// A rectangle in handle's client coordinates, in screen coordinates.
RECT onScreen(HWND handle, RECT place) {
  ::MapWindowPoints(handle, HWND_DESKTOP, reinterpret_cast<POINT*>(&place), 2);
  return place;
}

RECT clientOnScreen(HWND handle) {
  RECT client{};
  ::GetClientRect(handle, &client);
  return onScreen(handle, client);
}

std::string text(const RECT& place) {
  return std::to_string(place.left) + " " + std::to_string(place.top) + " " +
         std::to_string(place.right) + " " + std::to_string(place.bottom);
}

// Messages that fill a structure take a pointer that only means something in the process that
// owns the control, so the structure lives there.
class RemoteBuffer {
 public:
  RemoteBuffer(HWND owner, SIZE_T size) : size(size) {
    DWORD processId = 0;
    ::GetWindowThreadProcessId(owner, &processId);
    process =
        ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, processId);
    if (process != nullptr) {
      address = ::VirtualAllocEx(process, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    }
  }
  ~RemoteBuffer() {
    if (address != nullptr) {
      ::VirtualFreeEx(process, address, 0, MEM_RELEASE);
    }
    if (process != nullptr) {
      ::CloseHandle(process);
    }
  }
  RemoteBuffer(const RemoteBuffer&) = delete;
  RemoteBuffer& operator=(const RemoteBuffer&) = delete;

  bool usable() const { return address != nullptr; }
  LPARAM pointer() const { return reinterpret_cast<LPARAM>(address); }

  // What the message left in the buffer.
  template <typename Value>
  Value read() const {
    Value value{};
    SIZE_T got = 0;
    ::ReadProcessMemory(process, address, &value, std::min(size, sizeof value), &got);
    return value;
  }

 private:
  SIZE_T size;
  HANDLE process = nullptr;
  void* address = nullptr;
};

// A rectangle that a message such as TB_GETITEMRECT fills, in control's client coordinates.
RECT askedRect(HWND control, UINT message, WPARAM wParam, const RemoteBuffer& buffer) {
  ::SendMessageA(control, message, wParam, buffer.pointer());
  return buffer.read<RECT>();
}

struct Children {
  HWND picture = nullptr;
  HWND toolbar = nullptr;
  std::vector<HWND> trackbars;
  std::vector<HWND> labels;
};

BOOL CALLBACK collect(HWND handle, LPARAM found) {
  auto& children = *reinterpret_cast<Children*>(found);
  const std::string name = classOf(handle);
  if (name == kPictureClass) {
    children.picture = handle;
  } else if (::lstrcmpiA(name.c_str(), TOOLBARCLASSNAMEA) == 0) {
    children.toolbar = handle;
  } else if (::lstrcmpiA(name.c_str(), TRACKBAR_CLASSA) == 0) {
    children.trackbars.push_back(handle);
  } else if (::lstrcmpiA(name.c_str(), "Static") == 0) {
    children.labels.push_back(handle);
  }
  return TRUE;
}

// The label OpenCV puts at the left of a trackbar, in the same row.
std::string labelOf(HWND trackbar, const std::vector<HWND>& labels) {
  for (HWND label : labels) {
    if (windowRect(label).top == windowRect(trackbar).top) {
      return textOf(label);
    }
  }
  return "(no label)";
}

void reportButtons(HWND toolbar, const RemoteBuffer& buffer) {
  const auto count = static_cast<int>(::SendMessageA(toolbar, TB_BUTTONCOUNT, 0, 0));
  for (int index = 0; index < count; ++index) {
    ::SendMessageA(toolbar, TB_GETBUTTON, index, buffer.pointer());
    if ((buffer.read<TBBUTTON>().fsStyle & BTNS_SEP) != 0) {
      continue;
    }
    const RECT item = askedRect(toolbar, TB_GETITEMRECT, index, buffer);
    std::printf("button %d %s\n", index, text(onScreen(toolbar, item)).c_str());
  }
}

void reportTrackbar(HWND trackbar, HWND toolbar, const Children& children,
                    const RemoteBuffer& buffer) {
  // OpenCV gives each trackbar its button's command as its control id.
  const auto button =
      static_cast<long>(::SendMessageA(toolbar, TB_COMMANDTOINDEX, ::GetDlgCtrlID(trackbar), 0));
  const RECT channel = askedRect(trackbar, TBM_GETCHANNELRECT, 0, buffer);
  const RECT thumb = askedRect(trackbar, TBM_GETTHUMBRECT, 0, buffer);
  std::printf("trackbar %ld %ld %ld %ld %s %s %s %s\n",
              static_cast<long>(::SendMessageA(trackbar, TBM_GETRANGEMIN, 0, 0)),
              static_cast<long>(::SendMessageA(trackbar, TBM_GETRANGEMAX, 0, 0)),
              static_cast<long>(::SendMessageA(trackbar, TBM_GETPOS, 0, 0)), button,
              text(windowRect(trackbar)).c_str(), text(onScreen(trackbar, channel)).c_str(),
              text(onScreen(trackbar, thumb)).c_str(), labelOf(trackbar, children.labels).c_str());
}

}  // namespace

int main() {
  HWND window = ::FindWindowA(nullptr, kWindowName);
  if (window == nullptr) {
    std::printf("no window \"%s\"\n", kWindowName);
    return 1;
  }
  // Large enough for the largest structure asked for.
  const RemoteBuffer buffer(window, std::max(sizeof(RECT), sizeof(TBBUTTON)));
  if (!buffer.usable()) {
    std::printf("cannot reach the process of \"%s\": error %lu\n", kWindowName,
                static_cast<unsigned long>(::GetLastError()));
    return 2;
  }
  Children children;
  ::EnumChildWindows(window, collect, reinterpret_cast<LPARAM>(&children));
  std::sort(children.trackbars.begin(), children.trackbars.end(),
            [](HWND a, HWND b) { return windowRect(a).top < windowRect(b).top; });

  std::printf("window %s\n", text(windowRect(window)).c_str());
  std::printf("client %s\n", text(clientOnScreen(window)).c_str());
  if (children.picture != nullptr) {
    std::printf("picture %s\n", text(clientOnScreen(children.picture)).c_str());
  }
  if (children.toolbar != nullptr) {
    std::printf("toolbar %s\n", text(clientOnScreen(children.toolbar)).c_str());
    reportButtons(children.toolbar, buffer);
    for (HWND trackbar : children.trackbars) {
      reportTrackbar(trackbar, children.toolbar, children, buffer);
    }
  }
  return 0;
}
