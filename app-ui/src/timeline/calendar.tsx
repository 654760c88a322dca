// A month grid for choosing one day: the neighbouring months' days shown faint, chevrons to
// move between months, the chosen day marked, days that may not be chosen disabled.
import { useState } from "react";
import { formatDate } from "../lib/date-format";
import { ChevronLeftIcon, ChevronRightIcon } from "../components/icons";
import { isSameDay } from "./dates";
import { monthGrid } from "./controls-model";

const WEEKDAYS = ["Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"];

export function Calendar({ selected, isDisabled, onSelect }: { selected: Date; isDisabled(day: Date): boolean; onSelect(day: Date): void }) {
  const [month, setMonth] = useState(() => new Date(selected.getFullYear(), selected.getMonth(), 1));
  const step = (n: number) => setMonth((m) => new Date(m.getFullYear(), m.getMonth() + n, 1));
  return (
    <div className="calendar" role="dialog" aria-label="calendar">
      <div className="calendar-head">
        <button className="calendar-nav" aria-label="previous month" onClick={() => step(-1)}><ChevronLeftIcon /></button>
        <span className="calendar-month">{formatDate(month, "MMM yyyy")}</span>
        <button className="calendar-nav" aria-label="next month" onClick={() => step(1)}><ChevronRightIcon /></button>
      </div>
      <div className="calendar-grid">
        {WEEKDAYS.map((w) => <span key={w} className="calendar-weekday">{w}</span>)}
        {monthGrid(month).flat().map((d) => {
          const outside = d.getMonth() !== month.getMonth();
          const disabled = isDisabled(d);
          return (
            <button key={d.toISOString()} className={`calendar-day ${outside ? "outside" : ""} ${isSameDay(d, selected) ? "selected" : ""}`}
              data-day={formatDate(d, "yyyy-MM-dd")} disabled={disabled} onClick={() => onSelect(d)}>{d.getDate()}</button>
          );
        })}
      </div>
    </div>
  );
}
