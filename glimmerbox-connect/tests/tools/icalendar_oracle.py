#!/usr/bin/python3
"""Reads an .ics file with python3-icalendar and prints the UTC start and end of every VEVENT
as JSON, for the C++ reader's times to be compared with.

usage: icalendar_oracle.py FILE LOCAL_ZONE

Floating times are placed in LOCAL_ZONE (the earlier instant when they occur twice). An event
without DTEND gets the day after a date DTSTART as its end, else null. A file the library
refuses prints {"error": "..."}.
"""
import datetime
import json
import sys
import zoneinfo

import icalendar


def utc_text(value, local):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=local, fold=0)
        return value.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")
    return datetime.datetime(value.year, value.month, value.day).strftime("%Y-%m-%dT%H:%M:%S+00:00")


def main():
    path, zone = sys.argv[1], sys.argv[2]
    local = zoneinfo.ZoneInfo(zone)
    with open(path, "rb") as f:
        data = f.read()
    try:
        calendar = icalendar.Calendar.from_ical(data)
        events = []
        for event in calendar.walk("VEVENT"):
            if "DTSTART" not in event:
                continue
            start = event.decoded("DTSTART")
            if "DTEND" in event:
                end = utc_text(event.decoded("DTEND"), local)
            elif not isinstance(start, datetime.datetime):
                end = utc_text(start + datetime.timedelta(days=1), local)
            else:
                end = None
            uid = str(event["UID"]) if "UID" in event else None
            events.append({"uid": uid, "start": utc_text(start, local), "end": end})
    except Exception as error:  # the library's refusal is the answer
        print(json.dumps({"error": f"{type(error).__name__}: {error}"}))
        return
    print(json.dumps({"events": events}))


main()
