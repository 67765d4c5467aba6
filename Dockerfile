# The server image: built on Debian 12 from this checkout, run as an unprivileged user.
#   docker build -t tarvo-server .
#   docker volume create tarvo-documents
#   docker run --rm -e DATABASE_URL=... tarvo-server --load-schema     (once, before the first start)
#   docker run -p 8080:8080 -v tarvo-documents:/var/lib/tarvo \
#     -e DATABASE_URL=... -e SUPABASE_JWT_SECRET=... tarvo-server
# --load-schema loads /usr/share/tarvo/db/schema.sql into a database without the schema and
# then every seed file; running it again only reloads the seed, which changes nothing.
#
# Base images: a release build pins both by digest, e.g.
#   --build-arg DEBIAN=debian:12@sha256:<digest> --build-arg DEBIAN_SLIM=debian:12-slim@sha256:<digest>
# with the digests the registry reports for the tags at the time of the release; the tags
# below are the defaults for a development build. scripts/check_deploy.sh says which is in use.
ARG DEBIAN=debian:12
ARG DEBIAN_SLIM=debian:12-slim

FROM ${DEBIAN} AS build
# The build dependencies: the library part of scripts/deps.sh.
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      g++ cmake ninja-build pkg-config \
      libboost-dev libpq-dev libfmt-dev libssl-dev libcurl4-openssl-dev libpugixml-dev libexpat1-dev \
      libcairo2-dev libpango1.0-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY cmake cmake
COPY src src
COPY tools tools
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=OFF \
 && cmake --build build --target server \
 && strip build/server

FROM ${DEBIAN_SLIM}
RUN apt-get update \
 && apt-get install -y --no-install-recommends libpq5 libfmt9 libssl3 libcurl4 libpugixml1v5 libexpat1 ca-certificates \
      libcairo2 libpango-1.0-0 libpangocairo-1.0-0 fonts-dejavu-core \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --uid 10001 --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin tarvo \
 && install -d -o tarvo -g tarvo -m 0750 /var/lib/tarvo /var/lib/tarvo/documents
COPY --from=build /src/build/server /usr/local/bin/server
COPY db /usr/share/tarvo/db
USER tarvo
ENV PORT=8080
# Document files live in the volume; SUPABASE_URL sends them to the storage service instead.
ENV STORAGE_DIR=/var/lib/tarvo/documents
VOLUME ["/var/lib/tarvo"]
EXPOSE 8080
# The server binary asks its own /health on loopback; the image needs no other client.
HEALTHCHECK --interval=30s --timeout=10s --start-period=60s --retries=3 \
  CMD ["/usr/local/bin/server", "--health-check"]
# SIGTERM lets requests in flight finish (HTTP_SHUTDOWN_GRACE_SECONDS) before the exit.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/server"]
