#include "simulated_board.h"

#include <avr_ioport.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_hex.h>

#include <algorithm>
#include <cstdlib>

namespace board {

namespace {

constexpr const char* kMcu = "atmega328p";
constexpr char kUart = '0';
constexpr std::uint32_t kFramingErrorFlag = UART_INPUT_FE;

// The loop in servo_cam_board.cpp keeps simulated time in step with real time itself.
void neverSleep(avr_t*, avr_cycle_count_t) {}

}  // namespace

SimulatedBoard::SimulatedBoard(BoardEvents boardEvents) : events(std::move(boardEvents)) {}

SimulatedBoard::~SimulatedBoard() {
  if (avr != nullptr) {
    avr_terminate(avr);
    std::free(avr);
  }
}

std::string SimulatedBoard::load(const std::string& hexPath) {
  avr = avr_make_mcu_by_name(kMcu);
  if (avr == nullptr) {
    return std::string("simavr knows no ") + kMcu;
  }
  if (avr_init(avr) != 0) {
    return "simavr could not set up the chip";
  }
  avr->frequency = kCpuHertz;
  avr->sleep = neverSleep;

  std::uint32_t size = 0;
  std::uint32_t start = 0;
  std::uint8_t* code = read_ihex_file(hexPath.c_str(), &size, &start);
  if (code == nullptr || size == 0) {
    std::free(code);
    return "cannot read " + hexPath + " as Intel hex";
  }
  avr_loadcode(avr, code, size, start);
  std::free(code);
  avr->pc = start;
  avr->codeend = avr->flashend;

  // By default the UART model makes the core sleep whenever the firmware reads its status
  // register, which would put gaps of its own into the firmware's timing.
  std::uint32_t flags = 0;
  avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS(kUart), &flags);
  flags &= ~AVR_UART_FLAG_POLL_SLEEP;
  avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS(kUart), &flags);
  uartInput = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ(kUart), UART_IRQ_INPUT);

  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('D'), IOPORT_IRQ_PIN7),
                          onPinChange, &seven);
  avr_irq_register_notify(avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('B'), IOPORT_IRQ_PIN0),
                          onPinChange, &eight);
  return uartInput != nullptr ? std::string() : "simavr has no UART0 input";
}

void SimulatedBoard::send(std::uint8_t value, bool framingError) {
  // simavr's UART takes about a byte time of its own (1.1 of them, seen here) from the input to
  // the received flag, so the byte goes in as its start bit begins.
  const Cycle starts = std::max(lineFreeAt, now());
  lineFreeAt = starts + kCyclesPerByte;
  line.push_back({value, framingError, starts});
}

bool SimulatedBoard::runUntil(Cycle until) {
  while (avr->cycle < until) {
    const Cycle stop = line.empty() ? until : std::min(until, line.front().due);
    while (avr->cycle < stop) {
      const int state = avr_run(avr);

      if (state == cpu_Done || state == cpu_Crashed) {
        return false;
      }
    }
    deliverDueBytes();
  }
  return true;
}

Cycle SimulatedBoard::now() const { return avr->cycle; }

void SimulatedBoard::deliverDueBytes() {
  while (!line.empty() && line.front().due <= avr->cycle) {
    const QueuedByte byte = line.front();
    line.pop_front();
    avr_raise_irq(uartInput, byte.value | (byte.framingError ? kFramingErrorFlag : 0));
    if (events.byte) {
      events.byte({byte.value, byte.framingError, avr->cycle + kCyclesPerByte});
    }
  }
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
    watch.roseAt = avr->cycle;
  } else if (events.pulse) {
    events.pulse({watch.pin, watch.roseAt, avr->cycle - watch.roseAt});
  }
}

}  // namespace board
