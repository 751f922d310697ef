#!/usr/bin/python3
"""A Modbus RTU master for tervane's system tests: one request per run.

Register mode (pymodbus serial client, no retries) prints one line:
  V1 V2 ...          the register values in decimal, space-separated (exit 0)
  EXCEPTION <code>   an exception response, code in decimal (exit 1)
  NO RESPONSE        nothing valid came back within --timeout (exit 1)

Raw mode (--raw HEX, pyserial directly) writes the given bytes and prints
what came back as upper-case hex pairs separated by spaces, or an empty line
when nothing came (exit 0). Reading ends at --timeout after the write, or
earlier once --gap seconds pass without a new byte after the first one.

A port that cannot be opened or bad options exit with status 2.
"""

import argparse
import logging
import os
import select
import sys
import time

import serial
from pymodbus.client import ModbusSerialClient
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.pdu import ExceptionResponse
from pymodbus.utilities import computeCRC


def parse_hex(text):
    digits = "".join(text.split())
    try:
        if len(digits) % 2:
            raise ValueError
        return bytes.fromhex(digits)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected hex byte pairs, got '{text}'") from None


def open_port(args):
    try:
        return serial.Serial(
            args.port,
            baudrate=args.baud,
            bytesize=8,
            parity=args.parity,
            stopbits=args.stopbits,
            timeout=0,
        )
    except (serial.SerialException, OSError) as exc:
        sys.stderr.write(f"rtu_master: cannot open {args.port}: {exc}\n")
        sys.exit(2)


def raw_exchange(args):
    frame = args.raw
    if args.crc:
        # computeCRC returns the CRC with its bytes swapped, so packing it
        # big-endian puts the low byte first as the wire wants.
        frame += computeCRC(frame).to_bytes(2, "big")
    port = open_port(args)
    port.reset_input_buffer()
    port.write(frame)
    port.flush()

    received = bytearray()
    fd = port.fileno()
    deadline = time.monotonic() + args.timeout
    while True:
        now = time.monotonic()
        wait = deadline - now
        if received:
            wait = min(wait, args.gap)
        if wait <= 0:
            break
        ready, _, _ = select.select([fd], [], [], wait)
        if not ready:
            break  # the gap passed, or the timeout
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        received += chunk
    port.close()
    print(" ".join(f"{b:02X}" for b in received), flush=True)
    return 0


def register_read(args):
    # Open once through pyserial first, so an unusable port is reported
    # as such rather than as a missing response.
    open_port(args).close()
    client = ModbusSerialClient(
        args.port,
        framer=ModbusRtuFramer,
        baudrate=args.baud,
        bytesize=8,
        parity=args.parity,
        stopbits=args.stopbits,
        timeout=args.timeout,
        retries=0,
        retry_on_empty=False,
    )
    # This pymodbus release truncates the timeout to whole seconds (0.5
    # would become 0, a non-blocking read); put the exact value back.
    client.params.timeout = args.timeout
    if not client.connect():
        sys.stderr.write(f"rtu_master: cannot open {args.port}\n")
        return 2
    try:
        if args.function == 3:
            reply = client.read_holding_registers(args.address, args.count, slave=args.unit)
        else:
            reply = client.read_input_registers(args.address, args.count, slave=args.unit)
    except Exception:  # pylint: disable=broad-except
        reply = None
    finally:
        client.close()

    if isinstance(reply, ExceptionResponse):
        print(f"EXCEPTION {reply.exception_code}", flush=True)
        return 1
    if reply is None or reply.isError() or not hasattr(reply, "registers"):
        print("NO RESPONSE", flush=True)
        return 1
    print(" ".join(str(v) for v in reply.registers), flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description="Modbus RTU master: one read, or one raw exchange.")
    parser.add_argument("--port", required=True, help="serial device path")
    parser.add_argument("--baud", type=int, default=9600, help="baud rate (default 9600)")
    parser.add_argument("--parity", choices="NEO", default="N", help="parity (default N)")
    parser.add_argument("--stopbits", type=int, choices=(1, 2), default=1, help="stop bits (default 1)")
    parser.add_argument("--unit", type=int, default=1, help="unit identifier (default 1)")
    parser.add_argument("--function", type=int, choices=(3, 4), default=3, help="function code (default 3)")
    parser.add_argument("--address", type=int, default=0, help="start address on the wire (default 0)")
    parser.add_argument("--count", type=int, default=1, help="number of registers (default 1)")
    parser.add_argument("--timeout", type=float, default=1.0, help="seconds to wait for a reply (default 1)")
    parser.add_argument("--raw", type=parse_hex, metavar="HEX",
                        help="write these bytes (e.g. '01 03 00 00 00 01 84 0A') and print the reply bytes")
    parser.add_argument("--crc", action="store_true", help="with --raw: append the CRC-16/MODBUS, low byte first")
    parser.add_argument("--gap", type=float, default=0.1,
                        help="with --raw: silence in seconds that ends the reply (default 0.1)")
    args = parser.parse_args()
    if args.crc and args.raw is None:
        parser.error("--crc needs --raw")

    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    if args.raw is not None:
        return raw_exchange(args)
    return register_read(args)


if __name__ == "__main__":
    sys.exit(main())
