"""Calendar peers of the synchronisation tests, run with Debian's /usr/bin/python3.

  serve-xandikos ROOT PORT USER PASSWORD   Xandikos on 127.0.0.1:PORT, behind basic auth
  dump URL USER PASSWORD                   every to-do and event of the calendar as JSON
  edit URL USER PASSWORD UID PROP VALUE    sets PROP of the object's component and saves it
"""
import base64
import io
import json
import sys


def serve_xandikos(root, port, user, password):
    from socketserver import ThreadingMixIn
    from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

    from xandikos.web import XandikosApp, XandikosBackend

    backend = XandikosBackend(root)
    backend._mark_as_principal("/user/")
    backend.create_principal("/user/", create_defaults=True)
    app = XandikosApp(backend, current_user_principal="/user/")
    expected = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()

    def guarded(environ, start_response):
        if environ.get("HTTP_AUTHORIZATION") != expected:
            start_response("401 Unauthorized",
                           [("WWW-Authenticate", 'Basic realm="test"'), ("Content-Length", "0")])
            return [b""]
        # The app reads the body to its end: hand it exactly the announced bytes.
        length = int(environ.get("CONTENT_LENGTH") or 0)
        environ["wsgi.input"] = io.BytesIO(environ["wsgi.input"].read(length))
        return app.handle_wsgi_request(environ, start_response)

    class Server(ThreadingMixIn, WSGIServer):
        daemon_threads = True

    class Quiet(WSGIRequestHandler):
        def log_message(self, *args):
            pass

    make_server("127.0.0.1", int(port), guarded, server_class=Server,
                handler_class=Quiet).serve_forever()


def calendar(url, user, password):
    import caldav
    client = caldav.DAVClient(url, username=user, password=password)
    return client.calendar(url=url)


def text(comp, name):
    v = comp.get(name)
    if v is None:
        return None
    if hasattr(v, "dt"):
        dt = v.dt
        if hasattr(dt, "hour"):
            return dt.strftime("%Y%m%dT%H%M%S") + ("Z" if dt.utcoffset() is not None and
                                                    dt.utcoffset().total_seconds() == 0 else "")
        return dt.strftime("%Y%m%d")
    return str(v)


def dump(url, user, password):
    cal = calendar(url, user, password)
    out = []
    objects = list(cal.todos(include_completed=True)) + list(cal.events())
    for obj in objects:
        for comp in obj.icalendar_instance.walk():
            if comp.name not in ("VTODO", "VEVENT"):
                continue
            item = {"type": comp.name}
            for prop in ("UID", "SUMMARY", "DESCRIPTION", "LOCATION", "DUE", "DTSTART", "DTEND",
                         "STATUS", "COMPLETED", "DTSTAMP"):
                v = text(comp, prop)
                if v is not None:
                    item[prop] = v
            due = comp.get("DUE")
            if due is not None:
                item["DUE_VALUE"] = due.params.get("VALUE", "")
            out.append(item)
    json.dump(out, sys.stdout)


def edit(url, user, password, uid, prop, value):
    import logging
    logging.disable(logging.WARNING)  # the client reports its fallbacks on stderr
    cal = calendar(url, user, password)
    obj = cal.object_by_uid(uid)
    ical = obj.icalendar_instance
    for comp in ical.walk():
        if comp.name in ("VTODO", "VEVENT"):
            if prop in comp:
                del comp[prop]
            comp.add(prop, value)
    obj.icalendar_instance = ical
    obj.save()


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"serve-xandikos": serve_xandikos, "dump": dump, "edit": edit}[cmd](*args)
