# The server image: built on Debian 12 from this checkout, run as an unprivileged user.
#   docker build -t tarvo-server .
#   docker run -p 8080:8080 -e DATABASE_URL=... -e SUPABASE_JWT_SECRET=... tarvo-server
# The schema and the reference data are in /usr/share/tarvo/db (see README, Operations).

FROM debian:12 AS build
# The build dependencies: the library part of scripts/deps.sh.
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      g++ cmake ninja-build pkg-config \
      libboost-dev libpq-dev libfmt-dev libssl-dev libcurl4-openssl-dev libpugixml-dev libexpat1-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY cmake cmake
COPY src src
COPY tools tools
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=OFF \
 && cmake --build build --target server \
 && strip build/server

FROM debian:12-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends libpq5 libfmt9 libssl3 libcurl4 libpugixml1v5 libexpat1 ca-certificates \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --uid 10001 --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin tarvo
COPY --from=build /src/build/server /usr/local/bin/server
COPY db /usr/share/tarvo/db
USER tarvo
ENV PORT=8080
EXPOSE 8080
# SIGTERM lets requests in flight finish (HTTP_SHUTDOWN_GRACE_SECONDS) before the exit.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/server"]
