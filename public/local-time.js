// Shows the page's hours in the visitor's own time zone where it differs from the schedules' zone.
// Each element with data-zone (an IANA name) and data-time ("HH:MM"), and with data-weekday
// (1 Monday to 7 Sunday) for a weekly window, receives the same moment as the browser's clock
// reads it. Without this script the page still names the schedules' zone.
(function () {
  'use strict';
  var here = Intl.DateTimeFormat().resolvedOptions().timeZone;
  if (!here) return;
  var weekdays = { Mon: 1, Tue: 2, Wed: 3, Thu: 4, Fri: 5, Sat: 6, Sun: 7 };

  // The wall-clock reading of `date` in `zone`.
  function reading(date, zone) {
    var format = new Intl.DateTimeFormat('en-US', {
      timeZone: zone, hourCycle: 'h23', weekday: 'short',
      year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric'
    });
    var out = {};
    format.formatToParts(date).forEach(function (part) { out[part.type] = part.value; });
    return {
      year: +out.year, month: +out.month, day: +out.day, hour: +out.hour % 24, minute: +out.minute,
      weekday: weekdays[out.weekday]
    };
  }

  // The moment at which `zone`'s clocks read the given day and time: a first guess taken as UTC,
  // moved by the zone's offset, then once more for a change of offset between the two.
  function moment(year, month, day, hour, minute, zone) {
    var wanted = Date.UTC(year, month - 1, day, hour, minute);
    var guess = wanted;
    for (var i = 0; i < 2; i++) {
      var r = reading(new Date(guess), zone);
      guess += wanted - Date.UTC(r.year, r.month - 1, r.day, r.hour, r.minute);
    }
    return new Date(guess);
  }

  function cityOf(zone) {
    return zone.slice(zone.lastIndexOf('/') + 1).replace(/_/g, ' ');
  }

  function show(element) {
    var zone = element.getAttribute('data-zone');
    var time = /^(\d\d):(\d\d)$/.exec(element.getAttribute('data-time') || '');
    if (!zone || !time || zone === here) return;
    var weekday = +element.getAttribute('data-weekday') || 0;
    var today;
    try {
      today = reading(new Date(), zone);
    } catch (e) {
      return;  // a zone that this browser does not know
    }
    // The next such day in the schedules' zone (today for an hour alone), as the calendar has it.
    var ahead = weekday ? (weekday - today.weekday + 7) % 7 : 0;
    var day = new Date(Date.UTC(today.year, today.month - 1, today.day + ahead));
    var at = moment(day.getUTCFullYear(), day.getUTCMonth() + 1, day.getUTCDate(), +time[1], +time[2], zone);
    var there = reading(at, zone);
    var mine = reading(at, here);
    if (mine.hour === there.hour && mine.minute === there.minute && mine.day === there.day) return;
    var clock = new Intl.DateTimeFormat('fr-FR', { timeZone: here, hour: '2-digit', minute: '2-digit' }).format(at);
    var city = cityOf(here);
    if (weekday) {
      var name = new Intl.DateTimeFormat('fr-FR', { timeZone: here, weekday: 'long' }).format(at);
      element.textContent = ' (soit le ' + name + ' à ' + clock + ' à votre heure, ' + city + ')';
    } else {
      var shift = Date.UTC(mine.year, mine.month - 1, mine.day) - Date.UTC(there.year, there.month - 1, there.day);
      var when = shift < 0 ? ' la veille' : shift > 0 ? ' le lendemain' : '';
      element.textContent = ' À votre heure (' + city + '), ' + time[0] + ' à ' + cityOf(zone) +
        ' correspond à ' + clock + when + '.';
    }
  }

  Array.prototype.forEach.call(document.querySelectorAll('.local-time[data-zone]'), show);
})();
