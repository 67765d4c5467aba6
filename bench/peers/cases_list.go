// A peer of GET /api/cases written with Go's net/http and lib/pq, for bench/run.sh: the same
// work per request as the server (HS256 bearer token, membership read, the total from the
// tenant's kept case counts and the first page, JSON answer) on the same database, with a
// pool of the server's size.
//
//	cases_list ADDR DATABASE_URL JWT_SECRET
package main

import (
	"crypto/hmac"
	"crypto/sha256"
	"database/sql"
	"encoding/base64"
	"encoding/json"
	"log"
	"net/http"
	"os"
	"strings"
	"time"

	_ "github.com/lib/pq"
)

const poolSize = 25

type caseRow struct {
	ID         string          `json:"id"`
	TenantID   string          `json:"tenant_id"`
	CaseNumber string          `json:"case_number"`
	Title      string          `json:"title"`
	CaseType   *string         `json:"case_type,omitempty"`
	Court      *string         `json:"court,omitempty"`
	CourtRef   *string         `json:"court_ref,omitempty"`
	Status     string          `json:"status"`
	AISummary  *string         `json:"ai_summary,omitempty"`
	Calendar   *string         `json:"calendar,omitempty"`
	Metadata   json.RawMessage `json:"metadata"`
	CreatedAt  time.Time       `json:"created_at"`
	UpdatedAt  time.Time       `json:"updated_at"`
}

type answer struct {
	Cases []caseRow `json:"cases"`
	Total int64     `json:"total"`
}

type server struct {
	secret []byte
	role   *sql.Stmt
	count  *sql.Stmt
	page   *sql.Stmt
}

func fail(w http.ResponseWriter, status int, text string) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	json.NewEncoder(w).Encode(map[string]string{"error": text})
}

// The token's subject when its signature and expiry hold.
func (s *server) user(header string) (string, bool) {
	if !strings.HasPrefix(header, "Bearer ") {
		return "", false
	}
	parts := strings.Split(strings.TrimPrefix(header, "Bearer "), ".")
	if len(parts) != 3 {
		return "", false
	}
	mac := hmac.New(sha256.New, s.secret)
	mac.Write([]byte(parts[0] + "." + parts[1]))
	sig, err := base64.RawURLEncoding.DecodeString(parts[2])
	if err != nil || !hmac.Equal(sig, mac.Sum(nil)) {
		return "", false
	}
	body, err := base64.RawURLEncoding.DecodeString(parts[1])
	if err != nil {
		return "", false
	}
	var claims struct {
		Sub string `json:"sub"`
		Exp int64  `json:"exp"`
	}
	if json.Unmarshal(body, &claims) != nil || claims.Sub == "" || claims.Exp < time.Now().Unix() {
		return "", false
	}
	return claims.Sub, true
}

func (s *server) list(w http.ResponseWriter, r *http.Request) {
	user, ok := s.user(r.Header.Get("Authorization"))
	if !ok {
		fail(w, http.StatusUnauthorized, "missing authorization token")
		return
	}
	tenant := r.Header.Get("X-Tenant-ID")
	var role string
	if err := s.role.QueryRow(user, tenant).Scan(&role); err == sql.ErrNoRows {
		fail(w, http.StatusForbidden, "no access to tenant")
		return
	} else if err != nil {
		fail(w, http.StatusInternalServerError, "internal error")
		return
	}
	var out answer
	if err := s.count.QueryRow(tenant).Scan(&out.Total); err != nil {
		fail(w, http.StatusInternalServerError, "internal error")
		return
	}
	rows, err := s.page.Query(tenant, 20, 0)
	if err != nil {
		fail(w, http.StatusInternalServerError, "internal error")
		return
	}
	defer rows.Close()
	for rows.Next() {
		var c caseRow
		var metadata []byte
		if err := rows.Scan(&c.ID, &c.TenantID, &c.CaseNumber, &c.Title, &c.CaseType, &c.Court,
			&c.CourtRef, &c.Status, &c.AISummary, &c.Calendar, &metadata, &c.CreatedAt,
			&c.UpdatedAt); err != nil {
			fail(w, http.StatusInternalServerError, "internal error")
			return
		}
		c.Metadata = metadata
		out.Cases = append(out.Cases, c)
	}
	if rows.Err() != nil {
		fail(w, http.StatusInternalServerError, "internal error")
		return
	}
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(out)
}

func main() {
	if len(os.Args) != 4 {
		log.Fatal("usage: cases_list ADDR DATABASE_URL JWT_SECRET")
	}
	db, err := sql.Open("postgres", os.Args[2])
	if err != nil {
		log.Fatal(err)
	}
	db.SetMaxOpenConns(poolSize)
	db.SetMaxIdleConns(poolSize)
	prepare := func(text string) *sql.Stmt {
		stmt, err := db.Prepare(text)
		if err != nil {
			log.Fatal(err)
		}
		return stmt
	}
	s := &server{
		secret: []byte(os.Args[3]),
		role:   prepare("SELECT role FROM tarvo.user_tenants WHERE user_id = $1 AND tenant_id = $2"),
		count:  prepare("SELECT COALESCE(SUM(n), 0)::bigint FROM tarvo.case_counts WHERE tenant_id = $1"),
		page: prepare("SELECT id, tenant_id, case_number, title, case_type, court, court_ref, " +
			"status, ai_summary, calendar, metadata, created_at, updated_at FROM tarvo.cases " +
			"WHERE tenant_id = $1 ORDER BY updated_at DESC LIMIT $2 OFFSET $3"),
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/api/cases", s.list)
	log.Fatal(http.ListenAndServe(os.Args[1], mux))
}
