-- Game bans kept by the administration console.
CREATE TABLE player_bans (
    player_id INTEGER PRIMARY KEY REFERENCES players (id) ON DELETE CASCADE
);

CREATE TABLE ip_bans (
    ip TEXT PRIMARY KEY NOT NULL
);
