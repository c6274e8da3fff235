#include "simulated_board.h"

#include <avr_ioport.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_hex.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace board {

namespace {

constexpr const char* kMcu = "atmega328p";
constexpr char kUart = '0';
constexpr std::uint32_t kFramingErrorFlag = UART_INPUT_FE;

// The ATmega328P's registers the board looks at, by data address (the datasheet's register
// summary), and their bits.
constexpr std::uint16_t kMcusr = 0x54;
constexpr std::uint8_t kExtrf = 1 << 1;
constexpr std::uint16_t kUcsr0a = 0xC0;
constexpr std::uint8_t kU2x0 = 1 << 1;
constexpr std::uint16_t kUcsr0b = 0xC1;
constexpr std::uint8_t kRxen0 = 1 << 4;
constexpr std::uint16_t kUbrr0l = 0xC4;
constexpr std::uint16_t kUbrr0h = 0xC5;

// The high fuse's BOOTRST (bit 0) and BOOTSZ (bits 1-2): 256 words of boot section at 11,
// doubling for each step down.
constexpr std::uint8_t kBootRst = 1 << 0;
constexpr int kBootSizeShift = 1;
constexpr std::uint8_t kBootSizeMask = 0x3;
constexpr std::uint32_t kSmallestBootBytes = 512;

// The loop in servo_cam_board.cpp keeps simulated time in step with real time itself.
void neverSleep(avr_t*, avr_cycle_count_t) {}

}  // namespace

void freeChunks(ihex_chunk_t* chunks) {
  free_ihex_chunks(chunks);
  std::free(chunks);  // free_ihex_chunks frees each chunk's data, not the array
}

std::uint32_t bootSectionStart(const Fuses& fuses) {
  const unsigned size = (fuses.high >> kBootSizeShift) & kBootSizeMask;
  return kFlashBytes - (kSmallestBootBytes << (kBootSizeMask - size));
}

bool resetsIntoBootSection(const Fuses& fuses) { return (fuses.high & kBootRst) == 0; }

SimulatedBoard::SimulatedBoard(BoardEvents boardEvents) : events(std::move(boardEvents)) {}

SimulatedBoard::~SimulatedBoard() {
  if (avr != nullptr) {
    avr_terminate(avr);
    std::free(avr);
  }
}

std::string SimulatedBoard::makeChip() {
  avr = avr_make_mcu_by_name(kMcu);
  if (avr == nullptr) {
    return std::string("simavr knows no ") + kMcu;
  }
  if (avr_init(avr) != 0) {
    return "simavr could not set up the chip";
  }
  avr->frequency = kCpuHertz;
  avr->sleep = neverSleep;
  avr->codeend = avr->flashend;
  avr->log = LOG_ERROR;
  usualRun = avr->run;

  // By default the UART model makes the core sleep whenever the firmware reads its status
  // register, which would put gaps of its own into the firmware's timing, and prints what the
  // chip transmits.
  std::uint32_t flags = 0;
  avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS(kUart), &flags);
  flags &= ~(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
  avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS(kUart), &flags);
  uartInput = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(kUart), UART_IRQ_INPUT);
  avr_irq_t* uartOutput = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(kUart), UART_IRQ_OUTPUT);
  if (uartInput == nullptr || uartOutput == nullptr) {
    return "simavr has no UART0";
  }
  avr_irq_register_notify(uartOutput, onTransmit, this);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('D'), IOPORT_IRQ_PIN7),
                          onPinChange, &seven);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('B'), IOPORT_IRQ_PIN0),
                          onPinChange, &eight);
  return {};
}

std::string SimulatedBoard::loadHex(const std::string& path, std::uint32_t from, std::uint32_t to,
                                    std::string* warning) {
  ihex_chunk_p chunks = nullptr;
  const int count = read_ihex_chunks(path.c_str(), &chunks);
  if (count <= 0) {
    freeChunks(chunks);
    return "cannot read " + path + " as Intel hex";
  }
  std::string why;
  std::uint32_t pastTheEnd = 0;
  for (int i = 0; i < count && why.empty(); ++i) {
    const ihex_chunk_t& chunk = chunks[i];
    const std::uint32_t end = chunk.baseaddr + chunk.size;
    if (chunk.baseaddr < from || chunk.baseaddr >= to) {
      why = path + " has bytes outside flash " + std::to_string(from) + ".." + std::to_string(to);
      break;
    }
    // A chip has no flash past its end; a programmer could not write those bytes either.
    const std::uint32_t kept = std::min(end, to) - chunk.baseaddr;
    pastTheEnd += chunk.size - kept;
    std::copy(chunk.data, chunk.data + kept, avr->flash + chunk.baseaddr);
  }
  freeChunks(chunks);
  if (why.empty() && pastTheEnd > 0 && warning != nullptr) {
    *warning += path + ": " + std::to_string(pastTheEnd) +
                " bytes lie past the end of the flash and are left out\n";
  }
  return why;
}

std::string SimulatedBoard::load(const std::string& hexPath) {
  return load(BoardSetup{hexPath, {}, {}});
}

std::string SimulatedBoard::load(const BoardSetup& setup, std::string* warning) {
  if (std::string why = makeChip(); !why.empty()) {
    return why;
  }
  const std::uint32_t bootStart = bootSectionStart(setup.fuses);
  if (!setup.firmware.empty()) {
    const std::uint32_t end = setup.bootloader.empty() ? kFlashBytes : bootStart;
    if (std::string why = loadHex(setup.firmware, 0, end, warning); !why.empty()) {
      return why;
    }
  }
  if (!setup.bootloader.empty()) {
    if (std::string why = loadHex(setup.bootloader, bootStart, kFlashBytes, warning);
        !why.empty()) {
      return why + " (the boot section the fuses give)";
    }
  }
  avr->fuse[0] = setup.fuses.low;
  avr->fuse[1] = setup.fuses.high;
  avr->fuse[2] = setup.fuses.extended;
  avr->reset_pc = resetsIntoBootSection(setup.fuses) ? bootStart : 0;
  avr_reset(avr);
  lastCycle = avr->cycle;
  return {};
}

void SimulatedBoard::resetFromOutside() {
  cyclesBeforeReset += avr->cycle;
  avr_reset(avr);
  cyclesBeforeReset -= avr->cycle;
  lastCycle = avr->cycle;
  avr->data[kMcusr] |= kExtrf;
  if (events.reset) {
    events.reset(now(), ResetCause::Outside);
  }
  watchReceiver();
}

void SimulatedBoard::setHostSpeeds(double sendBaud, double receiveBaud) {
  hostSendBaud = sendBaud;
  hostReceiveBaud = receiveBaud;
}

void SimulatedBoard::send(std::uint8_t value, bool framingError) {
  toChip.send(value, now(), hostSendBaud, framingError);
}

void SimulatedBoard::step() {
  // A watchdog that fires hands the next run to its own callback, which resets the chip and
  // puts the usual one back.
  const bool resetDue = avr->run != usualRun;
  avr_run(avr);
  if (avr->cycle < lastCycle) {  // counting from 0 again
    cyclesBeforeReset += lastCycle;
  }
  lastCycle = avr->cycle;
  if (resetDue && avr->run == usualRun && events.reset) {
    events.reset(now(), ResetCause::Watchdog);
  }
  // The program counter has only the bits the flash needs: a jump past its end wraps to the
  // start, as on the chip.
  avr->pc &= avr->flashend;
  watchReceiver();
}

bool SimulatedBoard::runUntil(Cycle until) {
  while (now() < until) {
    Cycle stop = until;
    if (!toChip.idle()) {
      stop = std::min(stop, toChip.nextLook(now(), chipBaud()));
    }
    if (!toHost.idle()) {
      stop = std::min(stop, toHost.nextLook(now(), hostReceiveBaud));
    }
    while (now() < stop) {
      step();
      if (avr->state == cpu_Done || avr->state == cpu_Crashed) {
        return false;
      }
    }
    deliverToChip();
    deliverToHost();
  }
  return true;
}

Cycle SimulatedBoard::now() const { return cyclesBeforeReset + avr->cycle; }

std::vector<std::uint8_t> SimulatedBoard::flash() const {
  return std::vector<std::uint8_t>(avr->flash, avr->flash + kFlashBytes);
}

double SimulatedBoard::chipBaud() const {
  const unsigned divider = (avr->data[kUbrr0h] & 0x0F) << 8 | avr->data[kUbrr0l];
  const unsigned samples = (avr->data[kUcsr0a] & kU2x0) != 0 ? 8 : 16;
  return static_cast<double>(kCpuHertz) / (samples * (divider + 1.0));
}

bool SimulatedBoard::receiverOn() const { return (avr->data[kUcsr0b] & kRxen0) != 0; }

void SimulatedBoard::watchReceiver() {
  const std::uint32_t baud = receiverOn() ? static_cast<std::uint32_t>(std::lround(chipBaud())) : 0;
  if (baud != receiverBaud) {
    receiverBaud = baud;
    if (events.receiver) {
      events.receiver(baud, now());
    }
  }
}

void SimulatedBoard::deliverToChip() {
  for (const LineByte& byte : toChip.receive(now(), chipBaud())) {
    // A receiver that is off takes nothing, as after a reset until the code turns it on.
    if (!receiverOn()) {
      continue;
    }
    avr_raise_irq(uartInput, byte.value | (byte.framingError ? kFramingErrorFlag : 0));
    if (events.byte) {
      events.byte({byte.value, byte.framingError, byte.endsAt});
    }
  }
}

void SimulatedBoard::deliverToHost() {
  for (const LineByte& byte : toHost.receive(now(), hostReceiveBaud)) {
    if (events.transmitted) {
      events.transmitted(byte);
    }
  }
}

void SimulatedBoard::onTransmit(avr_irq_t*, std::uint32_t value, void* param) {
  auto& board = *static_cast<SimulatedBoard*>(param);
  board.toHost.send(static_cast<std::uint8_t>(value), board.now(), board.chipBaud());
}

void SimulatedBoard::onPinChange(avr_irq_t*, std::uint32_t value, void* param) {
  auto& watch = *static_cast<PinWatch*>(param);
  watch.board->pinChanged(watch, value != 0);
}

void SimulatedBoard::pinChanged(PinWatch& watch, bool high) {
  if (high == watch.high) {
    return;
  }
  watch.high = high;
  if (high) {
    watch.roseAt = now();
  } else if (events.pulse) {
    events.pulse({watch.pin, watch.roseAt, now() - watch.roseAt});
  }
}

}  // namespace board
